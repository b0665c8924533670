; Per-user installer of the two programs: no elevation, everything under the
; user's own profile and HKCU. makensis gets STAGE (the installed tree),
; VERSION, OUTFILE and FILES (the generated lists of what STAGE holds).
Unicode true
; The programs are 64-bit only; so is the installer, which also runs under a
; 64-bit-only Wine.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
; No file times in the installer: two builds of one tree are the same bytes
; (the staged programs' times are those of their strip). Installed files are
; dated by the install.
SetDateSave off
ManifestDPIAware false

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh

!define PRODUCT "ORV Firmware Updater"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HalvorineTessivar.ORV"
!define SHORTCUT "$SMPROGRAMS\Halvorine Tessivar ORV Firmware Updater.lnk"

Name "Halvorine Tessivar $\"ORV$\" Firmware Updater ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Halvorine Tessivar $\"ORV$\" Firmware Updater"
VIAddVersionKey /LANG=1033 "CompanyName" "Halvorine Tessivar"
VIAddVersionKey /LANG=1033 "FileDescription" "Installer of the Halvorine Tessivar $\"ORV$\" Firmware Updater"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© 2026 Halvorine Tessivar"

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER}' = 0
!endif

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Programs" SecPrograms
  SectionIn RO
  SetOutPath "$INSTDIR"
  !include "${FILES}\install.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\orv-updater.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Halvorine Tessivar $\"ORV$\" Firmware Updater"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Halvorine Tessivar"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orv-updater.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off by default; /PATH selects it in a silent install.
; NSIS strings hold NSIS_MAX_STRLEN - 1 characters, and ReadRegStr fails on a
; longer value just as on a missing one: writing the user's Path back then would
; lose it. READ_USER_PATH puts the Path in $0 and sets $R9 to 1 when it exists
; but cannot be read whole; such a Path, or one with no room for the folder, is
; left as it is.
!define /math PATH_ROOM ${NSIS_MAX_STRLEN} - 3
!macro READ_USER_PATH
  StrCpy $R9 0
  ClearErrors
  ReadRegStr $0 HKCU "Environment" "Path"
  ${If} ${Errors}
    StrCpy $0 ""
    StrCpy $R8 0
    ${Do}
      ClearErrors
      EnumRegValue $R7 HKCU "Environment" $R8
      ${IfThen} $R7 == "" ${|} ${ExitDo} ${|}
      ${IfThen} $R7 == "Path" ${|} StrCpy $R9 1 ${|}
      IntOp $R8 $R8 + 1
    ${Loop}
  ${EndIf}
!macroend

Section /o "orv-update.exe on the user's PATH" SecPath
  !insertmacro READ_USER_PATH
  StrLen $1 "$0;$INSTDIR"
  ${If} $R9 == 1
  ${OrIf} $1 > ${PATH_ROOM}
    DetailPrint "The user's Path is too long to change here: add $INSTDIR to it by hand."
    Return
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR"
  ${Else}
    ${WordFind} ";$0;" ";$INSTDIR;" "E+1{" $1
    ${If} ${Errors}
      StrCpy $0 "$0;$INSTDIR"
    ${EndIf}
  ${EndIf}
  WriteRegExpandStr HKCU "Environment" "Path" "$0"
  ; Remembered so the uninstaller takes out only what this put in.
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "AddedToPath" 1
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $2 HKCU "${UNINSTALL_KEY}" "AddedToPath"
  !insertmacro READ_USER_PATH
  StrLen $1 "$0;;"
  ${If} $2 == 1
  ${AndIf} $R9 == 0
  ${AndIf} $1 <= ${PATH_ROOM}
    ; Between semicolons, so that only the whole entry goes.
    ${WordReplace} ";$0;" ";$INSTDIR;" ";" "+" $0
    StrCpy $0 $0 "" 1
    StrCpy $0 $0 -1
    ${If} $0 == ""
      DeleteRegValue HKCU "Environment" "Path"
    ${Else}
      WriteRegExpandStr HKCU "Environment" "Path" "$0"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
  ${EndIf}
  Delete "${SHORTCUT}"
  !include "${FILES}\uninstall.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
