; The installer of Ornavel for 64-bit Windows, built by scripts/windows/package.sh:
;
;   makensis -DVERSION=0.1.0 -DFILES=<dir> -DSIZE_KB=<size> -DOUTFILE=<setup.exe> ornavel.nsi
;
; where FILES is a folder holding install.nsh and uninstall.nsh, the File and
; Delete lines of every file the install rules put in the program's folder,
; and SIZE_KB their size, so that the uninstaller removes what the installer
; put there and nothing else.
;
; It installs for all users into Program Files\Ornavel, which only
; administrators may change: the program and the Tcl scripts it runs at start
; cannot be swapped by anything running as the user.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ornavel"

Name "Ornavel"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Ornavel"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "Ornavel"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey FileDescription "Ornavel ${VERSION} Setup"
VIAddVersionKey CompanyName "Vastmoor"
VIAddVersionKey LegalCopyright "Copyright (c) 2026 The Ornavel developers"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\ornavel.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Ornavel"
  !include "${FILES}\install.nsh"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Ornavel.lnk" "$INSTDIR\ornavel.exe" "" "$INSTDIR\ornavel.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Ornavel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vastmoor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ornavel.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Files someone else put in the folder are left, and so is the folder then.
Section "Uninstall"
  Delete "$SMPROGRAMS\Ornavel.lnk"
  !include "${FILES}\uninstall.nsh"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
