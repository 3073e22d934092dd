; The Windows installer: per machine under Program Files (64-bit), a Start-menu shortcut and an
; uninstaller in the system's list of programs, which removes exactly what was installed.
; Made by scripts/windows-release.sh, which defines APP_DIR (the app folder), APP_ICON,
; APP_VERSION, PUBLISHER, OUT_FILE, FILE_LIST (the uninstaller's lines for the folder's
; files), WIZARD_BITMAP and HEADER_BITMAP (the app's picture for the wizard's pages), and
; SIGN_COMMAND when the uninstaller is to be signed.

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
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\aktualizace.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Czech"

; $0 becomes 1 while a process named aktualizace.exe runs (letter case aside, as the updater
; itself finds the programs it updates), 0 otherwise: Windows' list of processes, read through
; the System plugin. PROCESSENTRY32W on 64 bits: 568 bytes, szExeFile at offset 44.
!macro UPDATER_RUNNING_FUNCTIONS PREFIX ACTION
  Function ${PREFIX}IsUpdaterRunning
    Push $1
    Push $2
    Push $3
    Push $4
    StrCpy $0 0
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
    IntPtrCmp $1 -1 done
    System::Alloc 568
    Pop $2
    System::Call '*$2(i 568)'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    next:
      IntCmp $3 0 close
      System::Call '*$2(i, i, i, i, l, i, i, i, i, i, &w260 .r4)'
      StrCmp $4 "aktualizace.exe" found
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
      Goto next
    found:
      StrCpy $0 1
    close:
      System::Free $2
      System::Call 'kernel32::CloseHandle(p r1)'
    done:
    Pop $4
    Pop $3
    Pop $2
    Pop $1
  FunctionEnd

  ; The updater's files are never replaced or removed under it: until it is closed, the user
  ; may try again or stop. A silent run stops (exit code 2).
  Function ${PREFIX}UpdaterNotRunning
    again:
      Call ${PREFIX}IsUpdaterRunning
      IntCmp $0 0 closed
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Program Aktualizace je spuštěný, \
        proto ho nelze ${ACTION}.$\r$\n$\r$\nZavřete ho a zkuste to znovu." \
        /SD IDCANCEL IDRETRY again
      Abort
    closed:
  FunctionEnd
!macroend
!insertmacro UPDATER_RUNNING_FUNCTIONS "" "nainstalovat"
!insertmacro UPDATER_RUNNING_FUNCTIONS "un." "odinstalovat"

Function .onInit
  SetShellVarContext all
  SetRegView 64
  Call UpdaterNotRunning
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  Call un.UpdaterNotRunning
FunctionEnd

Section "Aktualizace"
  ; The updater may have been started while the wizard was open.
  Call UpdaterNotRunning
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
  Call un.UpdaterNotRunning
  Delete "$SMPROGRAMS\Aktualizace.lnk"
  !include "${FILE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
