; setperm.iss: calls setperm.dll from an Inno Setup script, one line per call.
;
;   #define SETPERM_DLL_SOURCE "bin\x86\setperm.dll"  ; optional, see below
;   #include "setperm.iss"
;   ...
;   [Code]
;   procedure CurStepChanged(CurStep: TSetupStep);
;   begin
;     if CurStep = ssPostInstall then
;       SetPermissions(ExpandConstant('{app}'), SETPERM_MODE_STANDARD);
;   end;
;
; function SetPermissions(const Path: String; Mode: Integer): Integer;
;   Path    a file, or a directory together with everything below it, of
;           any script: it reaches the DLL as UTF-16 (setPermissionsW).
;   Mode    SETPERM_MODE_STANDARD (Authenticated Users may read and
;           execute) or SETPERM_MODE_ADMINS_ONLY.
;   Returns SETPERM_OK, SETPERM_NOT_FOUND, SETPERM_NO_MEMORY or
;           SETPERM_FAILED (objects were left alone), or SETPERM_NO_DLL
;           when setperm.dll could not be loaded or has no setPermissionsW.
;
; It writes into Setup's log (/LOG, or SetupLogging=yes) one line for each
; object left alone, as the DLL hands its path back, and a summary:
;   setperm: not changed: C:\App\link
;   setperm: C:\App: result 3 (SETPERM_FAILED), 2 objects not changed
; and releases each path and the array with free() of msvcrt.dll, the C
; runtime the DLL allocates them with. What to do with the result is the
; script's: for example RaiseException, or a message unless
; WizardSilent.
;
; Setup is a 32-bit program: it loads the 32-bit (x86) setperm.dll, whose
; exports are __stdcall. SETPERM_DLL_SOURCE names that DLL on the machine
; that compiles the script, relative to the script's SourceDir ("bin\x86\
; setperm.dll", the release tree's, unless defined before the #include).
; The include adds it to [Files] with "dontcopy": it is not installed, and
; Setup extracts it to its temporary directory when the first call needs
; it. 32-bit Setup on 64-bit Windows sees System32 redirected to SysWOW64
; (see the host guide); {app} below Program Files is not redirected.

#ifndef SETPERM_ISS_INCLUDED
#define SETPERM_ISS_INCLUDED

#ifndef SETPERM_DLL_SOURCE
  #define SETPERM_DLL_SOURCE "bin\x86\setperm.dll"
#endif

[Files]
Source: "{#SETPERM_DLL_SOURCE}"; Flags: dontcopy

[Code]
const
  { Result codes and modes, as setperm.h defines them. }
  SETPERM_OK = 0;
  SETPERM_NOT_FOUND = 1;
  SETPERM_NO_MEMORY = 2;
  SETPERM_FAILED = 3;
  SETPERM_NO_DLL = -1;
  SETPERM_MODE_STANDARD = 0;
  SETPERM_MODE_ADMINS_ONLY = 1;

{ int setPermissionsW(const wchar_t *path, int mode,
  wchar_t ***failedPathArray, int *failedPathCount): the pointers are 32
  bits wide in Setup. delayload: a DLL that cannot be loaded raises an
  exception at the first call instead of stopping Setup at its start. }
function SetpermSetPermissionsW(Path: String; Mode: Integer;
  var FailedPathArray: Longint; var FailedPathCount: Integer): Integer;
  external 'setPermissionsW@files:setperm.dll stdcall delayload';
{ One pointer of the array. }
procedure SetpermReadPointer(var Destination: Longint; Source: Longint;
  Length: Longint);
  external 'RtlMoveMemory@kernel32.dll stdcall';
function SetpermStringLength(Text: Longint): Integer;
  external 'lstrlenW@kernel32.dll stdcall';
function SetpermCopyString(Destination: String; Source: Longint;
  Length: Integer): Longint;
  external 'lstrcpynW@kernel32.dll stdcall';
procedure SetpermFree(Block: Longint);
  external 'free@msvcrt.dll cdecl';

function SetpermResultName(Code: Integer): String;
begin
  case Code of
    SETPERM_OK: Result := 'SETPERM_OK';
    SETPERM_NOT_FOUND: Result := 'SETPERM_NOT_FOUND';
    SETPERM_NO_MEMORY: Result := 'SETPERM_NO_MEMORY';
    SETPERM_FAILED: Result := 'SETPERM_FAILED';
  else
    Result := 'unknown';
  end;
end;

{ The UTF-16 string at Text, which is not released here. }
function SetpermString(Text: Longint): String;
var
  TextLength: Integer;
begin
  TextLength := SetpermStringLength(Text);
  Result := '';
  if TextLength > 0 then
  begin
    SetLength(Result, TextLength);
    SetpermCopyString(Result, Text, TextLength + 1);
  end;
end;

function SetPermissions(const Path: String; Mode: Integer): Integer;
var
  FailedPathArray, Item: Longint;
  FailedPathCount, Index: Integer;
begin
  { The DLL writes both only when objects failed. }
  FailedPathArray := 0;
  FailedPathCount := 0;
  try
    Result := SetpermSetPermissionsW(Path, Mode, FailedPathArray,
      FailedPathCount);
  except
    Log('setperm: ' + Path + ': setperm.dll could not be called: ' +
      GetExceptionMessage);
    Result := SETPERM_NO_DLL;
    exit;
  end;
  if (Result = SETPERM_FAILED) and (FailedPathArray <> 0) then
  begin
    for Index := 0 to FailedPathCount - 1 do
    begin
      Item := 0;
      SetpermReadPointer(Item, FailedPathArray + Index * 4, 4);
      Log('setperm: not changed: ' + SetpermString(Item));
      SetpermFree(Item);
    end;
    SetpermFree(FailedPathArray);
  end;
  { (No line here may begin with "[": Setup would take it for a section.) }
  Log(Format('setperm: %s: result %d (%s), %d objects not changed', [Path,
    Result, SetpermResultName(Result), FailedPathCount]));
end;

#endif
