; installer.nsi: an NSIS installer that secures its install directory with
; setperm.dll, through nsis/setperm.nsh.
;
; Build it from the root of the release tree (bin/x64/setperm.dll,
; nsis/setperm.nsh):
;   makensis -X"!addincludedir nsis" examples/installer.nsi
; for a 64-bit installer with the x64 DLL (the default), or with the 32-bit
; DLL and a 32-bit installer:
;   makensis -X"!addincludedir nsis" -DTARGET=x86-unicode \
;            -DSETPERM_DLL_SOURCE=bin/x86/setperm.dll examples/installer.nsi

; The DLL's architecture must be the installer's.
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Unicode true
Target ${TARGET}

; Where setperm.dll is on this machine: setperm.nsh packs it and extracts it
; to $PLUGINSDIR when the first call needs it.
!ifndef SETPERM_DLL_SOURCE
  !define SETPERM_DLL_SOURCE "bin\x64\setperm.dll"
!endif
!include "setperm.nsh"

!ifndef OUTFILE
  !define OUTFILE "example-setup.exe"
!endif

Name "setperm example"
OutFile "${OUTFILE}"
; Rewriting DACLs needs an administrator.
RequestExecutionLevel admin
!if "${TARGET}" == "x86-unicode"
  InstallDir "$PROGRAMFILES\setperm example"
!else
  InstallDir "$PROGRAMFILES64\setperm example"
!endif

Page directory
Page instfiles

; How many objects kept their old DACL, for the summary.
Var failedCount

; Called once for each object that could not be secured, with its path on
; top of the stack. It must take it off (Exch keeps $R0 as it was).
Function OnFailedPath
  Exch $R0
  DetailPrint "Could not secure: $R0"
  IntOp $failedCount $failedCount + 1
  Pop $R0
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; The installer's payload; a real installer packs its own files here.
  FileOpen $0 "$INSTDIR\readme.txt" w
  FileWrite $0 "Installed by the setperm example installer.$\r$\n"
  FileClose $0

  ; One line secures the whole directory: Administrators and LocalSystem get
  ; full control, Authenticated Users read and execute
  ; (${SETPERM_MODE_ADMINS_ONLY} leaves them out), each limited by what the
  ; old DACL allowed that account.
  StrCpy $failedCount 0
  ${SetPermissions} "$INSTDIR" ${SETPERM_MODE_STANDARD} $1 OnFailedPath

  ${If} $1 == ${SETPERM_OK}
    DetailPrint "Secured $INSTDIR."
  ${ElseIf} $1 == ${SETPERM_FAILED}
    ; The other objects were secured; the installation may go on, or stop
    ; here with Abort.
    MessageBox MB_ICONEXCLAMATION|MB_OK \
        "$failedCount object(s) in $INSTDIR could not be secured (see the details)." \
        /SD IDOK
  ${ElseIf} $1 == "error"
    ; setperm.dll could not be loaded: wrong architecture, or not extracted.
    MessageBox MB_ICONSTOP|MB_OK "setperm.dll could not be loaded." /SD IDOK
    Abort
  ${Else}
    ; ${SETPERM_NOT_FOUND} or ${SETPERM_NO_MEMORY}.
    MessageBox MB_ICONSTOP|MB_OK "Securing $INSTDIR failed (result $1)." /SD IDOK
    Abort
  ${EndIf}
SectionEnd
