; The Windows installer: per machine under Program Files (64-bit), a Start-menu shortcut and an
; uninstaller in the system's list of programs, which removes exactly what was installed.
; Made by scripts/windows-release.sh, which defines APP_DIR (the app folder), APP_ICON,
; APP_VERSION, PUBLISHER, OUT_FILE and FILE_LIST (the uninstaller's lines for the folder's
; files), and SIGN_COMMAND when the uninstaller is to be signed.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Aktualizace"

Name "Aktualizace"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Aktualizace"
; A folder chosen once is offered again by the next installer.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Aktualizace ${APP_VERSION}"

VIProductVersion "${APP_VERSION}.0"
VIAddVersionKey /LANG=1029 "ProductName" "Aktualizace"
VIAddVersionKey /LANG=1029 "ProductVersion" "${APP_VERSION}"
VIAddVersionKey /LANG=1029 "FileVersion" "${APP_VERSION}"
VIAddVersionKey /LANG=1029 "FileDescription" "Instalace programu Aktualizace"
VIAddVersionKey /LANG=1029 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1029 "LegalCopyright" "© 2026 ${PUBLISHER}"

!ifdef SIGN_COMMAND
  ; The uninstaller is written out, signed and only then packed into the installer.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

!define MUI_ICON "${APP_ICON}"
!define MUI_UNICON "${APP_ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\aktualizace.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Czech"

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Aktualizace"
  SetOutPath "$INSTDIR"
  File /r "${APP_DIR}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Aktualizace.lnk" "$INSTDIR\aktualizace.exe" "" \
    "$INSTDIR\aktualizace.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Aktualizace"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${APP_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\aktualizace.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Only what the installer put there goes, so files of the user's own in a folder they chose
; stay, and with them the folder.
Section "Uninstall"
  Delete "$SMPROGRAMS\Aktualizace.lnk"
  !include "${FILE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
