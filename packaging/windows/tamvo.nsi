; The Windows installer: tamvo.exe with its HUD page (web\) and the knowledge folder, a Start-menu
; entry, and an uninstaller named unins000.exe (its presence beside tamvo.exe tells the program it
; is the installed copy, which may update itself). The user's data folder
; (%LOCALAPPDATA%\Tamvo\data) is never touched, by the installer or the uninstaller.
;
; Switches, as the program's self-update hands them over (the upper/lower case of a switch does
; not matter):
;   /VERYSILENT, /SILENT   no pages: installs into the folder given or the default one
;   /SUPPRESSMSGBOXES      no message box waits for an answer
;   /NORESTART             Windows is never restarted (nothing here asks for it)
;   /CURRENTUSER           for this Windows user only (the default): %LOCALAPPDATA%\Programs\Tamvo
;   /ALLUSERS              for every user: Program Files\Tamvo and the Start menu of all users
;                          (run as administrator)
;   /DIR="folder"          into that folder
;   /TASKS=...             accepted; there are no optional tasks
;
;   makensis -DVERSION=0.5.4 -DPROGRAM_DIR=<build-win>/src -DOUT_FILE=<installer> tamvo.nsi

; A 64-bit installer for the 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef PROGRAM_DIR
  !error "PROGRAM_DIR is not defined"
!endif
!ifndef OUT_FILE
  !error "OUT_FILE is not defined"
!endif

!include FileFunc.nsh
!include LogicLib.nsh
!include MUI2.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tamvo"

Name "Tamvo"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Tamvo"
BrandingText "Tamvo ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Tamvo"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Tamvo Setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "The Tamvo developers"

Var Ignored

!define MUI_FINISHPAGE_RUN "$INSTDIR\tamvo.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Silent when /VERYSILENT or /SILENT was given.
!macro QUIET_SWITCHES
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $Ignored
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $Ignored
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
!macroend

Function .onInit
  !insertmacro QUIET_SWITCHES
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $Ignored
  ${IfNot} ${Errors}
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\Tamvo"
  ${EndIf}
  Call DirSwitch
  ${If} $R1 != ""
    StrCpy $INSTDIR $R1
  ${EndIf}
FunctionEnd

; The folder after /DIR= in the parameters ($R0), into $R1 ("" when there is none): up to the
; closing quote when it is quoted (it may hold spaces), else up to the next space. Quoted is
; /DIR="C:\a b" as written, or "/DIR=C:\a b" as a program that quotes each argument passes it on.
; GetOptions cuts both at the first space.
Function DirSwitch
  StrCpy $R1 ""
  StrLen $R4 $R0
  StrCpy $R2 0
  ${Do}
    ${If} $R2 >= $R4
      Return
    ${EndIf}
    StrCpy $R3 $R0 5 $R2
    ${If} $R3 == "/DIR="
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  StrCpy $R5 " "
  ${If} $R2 > 0
    IntOp $R3 $R2 - 1
    StrCpy $R3 $R0 1 $R3
    ${If} $R3 == '"'
      StrCpy $R5 '"'
    ${EndIf}
  ${EndIf}
  IntOp $R2 $R2 + 5
  StrCpy $R3 $R0 1 $R2
  ${If} $R3 == '"'
    StrCpy $R5 '"'
    IntOp $R2 $R2 + 1
  ${EndIf}
  StrCpy $R6 $R2
  ${Do}
    ${If} $R2 >= $R4
      ${Break}
    ${EndIf}
    StrCpy $R3 $R0 1 $R2
    ${If} $R3 == $R5
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  IntOp $R7 $R2 - $R6
  StrCpy $R1 $R0 $R7 $R6
FunctionEnd

; An update starts the installer while the old program is still ending: its file stays locked until
; it has, so the copy waits for it (at most about 15 s; then the copy reports the locked file).
Function WaitForTheProgramToEnd
  StrCpy $R2 0
  ${DoWhile} ${FileExists} "$INSTDIR\tamvo.exe"
    ClearErrors
    FileOpen $R3 "$INSTDIR\tamvo.exe" a
    ${IfNot} ${Errors}
      FileClose $R3
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R2 > 75
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd

Section "Tamvo"
  Call WaitForTheProgramToEnd
  SetOutPath "$INSTDIR"
  File "${PROGRAM_DIR}\tamvo.exe"
  ; The page and the knowledge are replaced whole: nothing of an older version stays among them.
  RMDir /r "$INSTDIR\web"
  RMDir /r "$INSTDIR\knowledge"
  SetOutPath "$INSTDIR\web"
  File /r "${PROGRAM_DIR}\web\*"
  SetOutPath "$INSTDIR\knowledge"
  File /r "${PROGRAM_DIR}\knowledge\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\unins000.exe"
  CreateShortcut "$SMPROGRAMS\Tamvo.lnk" "$INSTDIR\tamvo.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Tamvo"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tamvo.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\unins000.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\unins000.exe" /VERYSILENT'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  !insertmacro QUIET_SWITCHES
  ; Installed for all users when the machine-wide entry names this folder.
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R1 == $INSTDIR
    SetShellVarContext all
  ${EndIf}
FunctionEnd

; Only what the installer put there goes: a data folder kept beside the program stays.
Section "Uninstall"
  Delete "$INSTDIR\tamvo.exe"
  RMDir /r "$INSTDIR\web"
  RMDir /r "$INSTDIR\knowledge"
  Delete "$SMPROGRAMS\Tamvo.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Delete "$INSTDIR\unins000.exe"
  RMDir "$INSTDIR"
SectionEnd
