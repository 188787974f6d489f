; The installer of tests/windows/nsis_test.py: one ${SetPermissions} call on
; its install directory (/D=), and a report of what the script received,
; written beside the installer as results.txt (UTF-16LE):
;   failed PATH          one line per path handed to the callback, in order
;   result N             what the macro put in its result variable
;   kept REGISTERS       $0|$1|$2|$R0|<the stack's top>, after the call
;
;   installer.exe /S [/MODE=N] [/CALLBACK=none] /D=C:\path
;
; Compile-time defines: TARGET (amd64-unicode, x86-unicode), OUTFILE,
; SETPERM_DLL_SOURCE (setperm.dll to pack), or NO_DLL for an installer whose
; DLL is missing.
Unicode true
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

Function OnFailedPath
  Exch $R0
  FileWriteUTF16LE $results "failed $R0$\r$\n"
  Pop $R0
FunctionEnd

Section
  FileOpen $results "$EXEDIR\results.txt" w
  FileWriteUTF16LE /BOM $results ""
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
  FileWriteUTF16LE $results "result $R4$\r$\n"
  FileWriteUTF16LE $results "kept $0|$1|$2|$R0|$R5$\r$\n"
  FileClose $results
SectionEnd
