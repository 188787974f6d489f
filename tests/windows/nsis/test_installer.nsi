; The installer of tests/windows/nsis_test.py: one ${SetPermissions} call on
; its install directory (/D=), and a report of what the script received,
; written beside the installer as results.txt (UTF-16LE; from an ANSI
; installer in its ANSI code page):
;   failed PATH          one line per path handed to the callback, in order
;   result N             what the macro put in its result variable
;   kept REGISTERS       $0|$1|$2|$R0|<the stack's top>, after the call
;
;   installer.exe /S [/MODE=N] [/CALLBACK=none] /D=C:\path
;
; Compile-time defines: TARGET (amd64-unicode, x86-unicode, or x86-ansi for
; an ANSI installer), OUTFILE, SETPERM_DLL_SOURCE (setperm.dll to pack), or
; NO_DLL for an installer whose DLL is missing.
!if "${TARGET}" == "x86-ansi"
  Unicode false
!else
  Unicode true
!endif
Target ${TARGET}

!ifdef NO_DLL
  !define SETPERM_DLL "$PLUGINSDIR\absent\setperm.dll"
!endif
!include "setperm.nsh"
!include "FileFunc.nsh"

Name "setperm NSIS test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent
InstallDir "C:\setperm-nsis-test"

Var results

; One line of the report.
!macro Report TEXT
  !ifdef NSIS_UNICODE
    FileWriteUTF16LE $results "${TEXT}$\r$\n"
  !else
    FileWrite $results "${TEXT}$\r$\n"
  !endif
!macroend

Function OnFailedPath
  Exch $R0
  !insertmacro Report "failed $R0"
  Pop $R0
FunctionEnd

Section
  FileOpen $results "$EXEDIR\results.txt" w
  !ifdef NSIS_UNICODE
    FileWriteUTF16LE /BOM $results ""
  !endif
  ${GetParameters} $R1
  ${GetOptions} $R1 "/MODE=" $R2
  ${If} ${Errors}
    StrCpy $R2 ${SETPERM_MODE_STANDARD}
  ${EndIf}
  ${GetOptions} $R1 "/CALLBACK=" $R3

  ; Sentinels: the macro must leave the registers and the stack as they are.
  StrCpy $0 "zero"
  StrCpy $1 "one"
  StrCpy $2 "two"
  StrCpy $R0 "r-zero"
  Push "top"
  ${If} $R3 == "none"
    ${SetPermissions} "$INSTDIR" $R2 $R4 ""
  ${Else}
    ${SetPermissions} "$INSTDIR" $R2 $R4 OnFailedPath
  ${EndIf}
  Pop $R5
  !insertmacro Report "result $R4"
  !insertmacro Report "kept $0|$1|$2|$R0|$R5"
  FileClose $results
SectionEnd
