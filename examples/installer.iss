; installer.iss: an Inno Setup installer that secures its install directory
; with setperm.dll, through inno/setperm.iss.
;
; Build it from the root of the release tree (bin/x86/setperm.dll,
; inno/setperm.iss, README.md):
;   ISCC.exe examples\installer.iss
; Setup is a 32-bit program, so it uses the 32-bit (x86) DLL whatever the
; architecture of what it installs. SourceDir is the release tree's root, so
; the include's default SETPERM_DLL_SOURCE, bin\x86\setperm.dll, is found
; there; define it (ISCC /DSETPERM_DLL_SOURCE=...) to take another.

[Setup]
AppName=setperm example
AppVersion=1.0
DefaultDirName={autopf}\setperm example
; Rewriting DACLs needs an administrator.
PrivilegesRequired=admin
SourceDir=..
OutputDir=examples\Output
OutputBaseFilename=example-setup

[Files]
; The installer's payload; a real installer lists its own files here.
Source: "README.md"; DestDir: "{app}"

#include "..\inno\setperm.iss"

[Code]
{ After the files are in place, one call secures the whole directory:
  Administrators and LocalSystem get full control, Authenticated Users read
  and execute (SETPERM_MODE_ADMINS_ONLY leaves them out), each limited by
  what the old DACL allowed that account. The objects left alone and a
  summary are in Setup's log. }
procedure CurStepChanged(CurStep: TSetupStep);
var
  Code: Integer;
begin
  if CurStep <> ssPostInstall then
    exit;
  Code := SetPermissions(ExpandConstant('{app}'), SETPERM_MODE_STANDARD);
  case Code of
    SETPERM_OK: ;
    SETPERM_FAILED:
      { The other objects were secured; the installation goes on. }
      SuppressibleMsgBox('Some objects in ' + ExpandConstant('{app}') +
        ' could not be secured (see the log).', mbError, MB_OK, IDOK);
  else
    { SETPERM_NO_DLL, SETPERM_NOT_FOUND or SETPERM_NO_MEMORY. }
    RaiseException('Securing ' + ExpandConstant('{app}') +
      ' failed (result ' + IntToStr(Code) + ').');
  end;
end;
