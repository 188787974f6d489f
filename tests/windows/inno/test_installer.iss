; The installer of tests/windows/inno_test.py: one SetPermissions call on
; its install directory after the installation, and the result in Setup's
; log ("setperm test: result N"), beside what the include logs itself.
;
;   setup.exe /VERYSILENT /SUPPRESSMSGBOXES /LOG=LOG /DIR=C:\path [/MODE=N]
;
; Compile-time defines: SETPERM_DLL_SOURCE (the x86 setperm.dll); the
; include is found through ISCC's include path (/I).
[Setup]
AppName=setperm Inno Setup test
AppVersion=1.0
DefaultDirName=C:\setperm-inno-test
Uninstallable=no
PrivilegesRequired=lowest
Compression=none
OutputBaseFilename=setup

#include "setperm.iss"

[Code]
procedure CurStepChanged(CurStep: TSetupStep);
var
  Mode: Integer;
begin
  if CurStep = ssPostInstall then
  begin
    Mode := StrToIntDef(ExpandConstant('{param:MODE|0}'), 0);
    Log('setperm test: result ' +
      IntToStr(SetPermissions(ExpandConstant('{app}'), Mode)));
  end;
end;
