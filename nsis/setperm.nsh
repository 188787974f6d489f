; setperm.nsh: calls setperm.dll from an NSIS installer, one line per call.
;
;   !define SETPERM_DLL_SOURCE "dist\bin\setperm.dll"  ; optional, see below
;   !include "setperm.nsh"
;   ...
;   ${SetPermissions} "$INSTDIR" ${SETPERM_MODE_STANDARD} $0 OnFailedPath
;
;   Function OnFailedPath
;     Pop $R0                      ; one path that could not be processed
;     DetailPrint "not secured: $R0"
;   FunctionEnd
;
; ${SetPermissions} PATH MODE RESULT CALLBACK
;   PATH      a file, or a directory together with everything below it.
;             A Unicode installer hands it to setPermissionsW as UTF-16, so
;             any path works (C:\Данные, C:\データ); an ANSI installer,
;             whose strings are in the ANSI code page already, hands it to
;             setPermissions.
;   MODE      ${SETPERM_MODE_STANDARD} (Authenticated Users may read and
;             execute) or ${SETPERM_MODE_ADMINS_ONLY}.
;   RESULT    a variable that receives the result code: ${SETPERM_OK},
;             ${SETPERM_NOT_FOUND}, ${SETPERM_NO_MEMORY} or ${SETPERM_FAILED};
;             or "error" when setperm.dll could not be loaded or has no
;             such export.
;   CALLBACK  a function called once per failed path, in the order the
;             objects failed, with the path on top of the stack: it must Pop
;             it, and leave the stack otherwise as it found it. "" drops the
;             paths. In an uninstaller section, name an un. function. The
;             callback must not use ${SetPermissions} itself.
;
; The macro changes no register, no other variable than RESULT, and
; nothing on the stack. The failed paths arrive as the installer's own
; text: in a Unicode installer the UTF-16 setPermissionsW hands back, every
; character intact; in an ANSI one the OEM text of setPermissions converted
; with CP_OEMCP to the installer's ANSI code page, so a path with accents
; comes back as it was and a character that page lacks as "?". A path
; longer than NSIS_MAX_STRLEN is cut to fit. The macro then releases each
; string and the array with free() of msvcrt.dll, the C runtime the DLL
; allocates them with.
;
; Where the DLL is: SETPERM_DLL, the path at install time, is
; "$PLUGINSDIR\setperm.dll" unless defined before the !include. When
; SETPERM_DLL_SOURCE names setperm.dll on the machine that compiles the
; installer, the macro packs it and extracts it to SETPERM_DLL the first time
; it is needed; otherwise the script puts it there itself. The DLL is
; unloaded after each call, so $PLUGINSDIR (or $INSTDIR) can be removed.
;
; The DLL's architecture must match the installer's: Target amd64-unicode
; takes the x64 setperm.dll, Target x86-unicode or x86-ansi the 32-bit one.

!ifndef SETPERM_NSH_INCLUDED
!define SETPERM_NSH_INCLUDED

!include LogicLib.nsh

; Result codes and modes, as setperm.h defines them.
!define SETPERM_OK 0
!define SETPERM_NOT_FOUND 1
!define SETPERM_NO_MEMORY 2
!define SETPERM_FAILED 3
!define SETPERM_MODE_STANDARD 0
!define SETPERM_MODE_ADMINS_ONLY 1

!ifndef SETPERM_DLL
  !define SETPERM_DLL "$PLUGINSDIR\setperm.dll"
!endif

!define SetPermissions "!insertmacro _SetPermissions"

!macro _SetPermissions PATH MODE RESULT CALLBACK
  ; The macro's own state. Globals, declared at the first use so that an
  ; installer that includes this header without using it gets no warning
  ; about unused variables.
  !ifndef _SETPERM_VARIABLES
    !define _SETPERM_VARIABLES
    Var /GLOBAL _setperm_result  ; the result code, or "error"
    Var /GLOBAL _setperm_array   ; char **, 0 unless objects failed
    Var /GLOBAL _setperm_count   ; number of strings in the array
    Var /GLOBAL _setperm_index   ; the string being handed over
    Var /GLOBAL _setperm_item    ; its char *
  !endif

  !ifdef SETPERM_DLL_SOURCE
    ${IfNot} ${FileExists} "${SETPERM_DLL}"
      InitPluginsDir
      File "/oname=${SETPERM_DLL}" "${SETPERM_DLL_SOURCE}"
    ${EndIf}
  !endif

  ; Keeps msvcrt.dll loaded (free(NULL) does nothing): the strings live on
  ; its heap, and the DLL, which is unloaded right after the call (?u), may
  ; have been the only module that held it.
  System::Call "msvcrt::free(p 0)?c"

  Push $0
  Push $1
  Push $2
  Push "${MODE}"
  Push "${PATH}"
  ; setPermissionsW(const wchar_t *path, int mode, wchar_t ***failedPathArray,
  ; int *failedPathCount), or setPermissions with char in an ANSI installer.
  ; Both out-variables start at 0; the DLL writes them only when objects
  ; failed.
  !ifdef NSIS_UNICODE
    System::Call "${SETPERM_DLL}::setPermissionsW(w s, i s, *p 0 r1, *i 0 r2) i .r0 ?u"
  !else
    System::Call "${SETPERM_DLL}::setPermissions(m s, i s, *p 0 r1, *i 0 r2) i .r0 ?u"
  !endif
  StrCpy $_setperm_result $0
  StrCpy $_setperm_array $1
  StrCpy $_setperm_count $2
  Pop $2
  Pop $1
  Pop $0

  ${If} $_setperm_result == ${SETPERM_FAILED}
  ${AndIf} $_setperm_array P<> 0
    StrCpy $_setperm_index 0
    ${DoWhile} $_setperm_index < $_setperm_count
      IntPtrOp $_setperm_item $_setperm_index * ${NSIS_PTR_SIZE}
      IntPtrOp $_setperm_item $_setperm_array + $_setperm_item
      System::Call "*$_setperm_item(p .s)"
      Pop $_setperm_item
      !ifdef NSIS_UNICODE
        ; The UTF-16 text, onto the stack for the callback.
        System::Call "kernel32::lstrcpynW(w .s, p $_setperm_item, i ${NSIS_MAX_STRLEN})"
      !else
        ; OEM text (code page 1, CP_OEMCP) to UTF-16, which the System
        ; plugin puts onto the stack in the installer's ANSI code page.
        System::Call "kernel32::MultiByteToWideChar(i 1, i 0, p $_setperm_item, i -1, w .s, i ${NSIS_MAX_STRLEN})"
      !endif
      System::Call "msvcrt::free(p $_setperm_item)?c"
      !if "${CALLBACK}" != ""
        Call ${CALLBACK}
      !else
        Exch $0
        Pop $0
      !endif
      IntOp $_setperm_index $_setperm_index + 1
    ${Loop}
    System::Call "msvcrt::free(p $_setperm_array)?c"
  ${EndIf}
  StrCpy ${RESULT} $_setperm_result
!macroend

!endif ; SETPERM_NSH_INCLUDED
