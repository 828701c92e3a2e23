; The VANTEL VPN installer: per machine, elevated, into
; C:\Program Files\VANTEL VPN; installs and starts the service through its
; own verbs; uninstalls through "repair" then "uninstall". /S is silent.
;
; Made by installer/build-installer.sh, which defines:
;   VERSION   the product's version, three numbers (1.2.0)
;   PROGRAMS  the folder holding vantelsvc.exe and vantelui.exe
;   OUTFILE   the installer to write
;   WINTUN    the wintun.dll to ship (left undefined by a test build without one)
;   SIGN      a command signing the file %1 in place (the uninstaller's too)

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include WinMessages.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "VANTEL VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The web view runtime's client, as Microsoft documents it for detection.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
; The app's main window, and its tray menu's Quit (the first menu command
; is 100; Open, Disconnect, Quit): what the app does on Quit, asked for
; the way the menu asks.
!define APP_WINDOW_CLASS "VantelUiMain"
!define APP_QUIT_COMMAND 102

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Fixed, and only administrators may write there: the service runs as
; LocalSystem from this folder.
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PRODUCT}"

!ifdef SIGN
  !finalize '${SIGN}'
  !uninstfinalize '${SIGN}'
!endif

!define MUI_ICON "${PROGRAMS}\resources\icons\tray-connected.ico"
!define MUI_UNICON "${PROGRAMS}\resources\icons\tray-connected.ico"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAppUnelevated
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; --- shared steps ----------------------------------------------------------------

; WaitServiceStopped: waits (up to 90 s: a teardown may take a while) until
; the service "vantelsvc" is stopped or not there; its process has then
; let go of its file. Uses $0-$4.
!macro WAIT_SERVICE_STOPPED un
Function ${un}WaitServiceStopped
  ; SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS; SERVICE_STATUS is 7 DWORDs.
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r0, w "vantelsvc", i 4) p.r1'
  ${If} $1 P<> 0
    System::Call '*(&i28) p.r2'
    StrCpy $3 0
    ${Do}
      System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r4'
      ${If} $4 = 0
        ${ExitDo}
      ${EndIf}
      System::Call '*$2(i, i.r4)'
      ${If} $4 = 1 ; SERVICE_STOPPED
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
      ${If} $3 > 900
        DetailPrint "The service did not stop within 90 seconds."
        ${ExitDo}
      ${EndIf}
      Sleep 100
    ${Loop}
    System::Free $2
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r0)'
FunctionEnd
!macroend
!insertmacro WAIT_SERVICE_STOPPED ""
!insertmacro WAIT_SERVICE_STOPPED "un."

; QuitApp: asks every running app window to quit as its tray menu's Quit
; does (a connected session is disconnected first), and waits up to 10 s
; for each to go. Uses $0, $1.
!macro QUIT_APP un
Function ${un}QuitApp
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${APP_WINDOW_CLASS}"
    ${If} $0 = 0
      ${ExitDo}
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Asking ${PRODUCT} to quit"
    ${EndIf}
    SendMessage $0 ${WM_COMMAND} ${APP_QUIT_COMMAND} 0 /TIMEOUT=2000
    IntOp $1 $1 + 1
    ${If} $1 > 100
      DetailPrint "${PRODUCT} did not quit within 10 seconds."
      ${ExitDo}
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro QUIT_APP ""
!insertmacro QUIT_APP "un."

; Runs "$INSTDIR\vantelsvc.exe VERB", its output in the details; the exit
; code (or "error") left in $0.
!macro SERVICE_VERB verb
  nsExec::ExecToLog '"$INSTDIR\vantelsvc.exe" ${verb}'
  Pop $0
!macroend

; --- install -----------------------------------------------------------------------

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function StartAppUnelevated
  ; Through the shell, which runs as the signed-in user, not as this
  ; elevated installer's child.
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\vantelui.exe"'
FunctionEnd

Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The WebView2 Runtime is not installed: ${PRODUCT} needs it to show its window. Download: ${WEBVIEW2_PAGE}"
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft WebView2 Runtime to show its window, and it is not installed on this computer.$\r$\n$\r$\nDownload it from Microsoft:$\r$\n${WEBVIEW2_PAGE}" /SD IDOK
  ${Else}
    DetailPrint "WebView2 Runtime $0 found"
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"

  ; An earlier installation: the app quits, the service stops (ending a
  ; session and running its teardown) and lets go of its file.
  Call QuitApp
  ${If} ${FileExists} "$INSTDIR\vantelsvc.exe"
    DetailPrint "Stopping the service"
    !insertmacro SERVICE_VERB stop
    Call WaitServiceStopped
  ${EndIf}

  ; A file still held (the process ending) is retried for up to 30 s.
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\vantelsvc.exe"
    Delete "$INSTDIR\vantelui.exe"
    ${IfNot} ${FileExists} "$INSTDIR\vantelsvc.exe"
    ${AndIfNot} ${FileExists} "$INSTDIR\vantelui.exe"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 300
      MessageBox MB_OK|MB_ICONSTOP "The files in $INSTDIR are in use and cannot be replaced." /SD IDOK
      Abort "The files in $INSTDIR are in use."
    ${EndIf}
    Sleep 100
  ${Loop}

  File "${PROGRAMS}\vantelsvc.exe"
  File "${PROGRAMS}\vantelui.exe"
  File /r "${PROGRAMS}\resources"
!ifdef WINTUN
  File "/oname=wintun.dll" "${WINTUN}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The service: registered (or its registration brought up to date) and
  ; started; its state folder under ProgramData is kept across upgrades.
  !insertmacro SERVICE_VERB install
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The ${PRODUCT} service could not be installed (vantelsvc.exe install: $0)." /SD IDOK
    Abort "vantelsvc.exe install failed: $0"
  ${EndIf}
  !insertmacro SERVICE_VERB start
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "The ${PRODUCT} service was installed but did not start (vantelsvc.exe start: $0). Its log is in $APPDATA\${PRODUCT}." /SD IDOK
  ${EndIf}

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vantelui.exe" "" "$INSTDIR\vantelui.exe" 0
  ; Every user's tray icon after logon.
  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\vantelui.exe"'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\vantelui.exe",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size in KiB, from what is in the folder now.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2
SectionEnd

; --- uninstall ---------------------------------------------------------------------

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  Call un.QuitApp

  ; The service stops (a session ends and its teardown runs), whatever a
  ; killed session left is put back, then the registration goes.
  DetailPrint "Stopping the service"
  !insertmacro SERVICE_VERB stop
  Call un.WaitServiceStopped
  DetailPrint "Putting back what a session left on this computer"
  !insertmacro SERVICE_VERB repair
  StrCpy $5 $0
  ${If} $5 != 0
    DetailPrint "The repair failed ($5): the service's folder $APPDATA\${PRODUCT} is kept with its undo journal."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Some network changes made by ${PRODUCT} could not be undone. Its folder $APPDATA\${PRODUCT} is kept with the record of them; restarting the computer removes most such changes." /SD IDOK
  ${EndIf}
  !insertmacro SERVICE_VERB uninstall
  Call un.WaitServiceStopped

  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; Files may be held a moment longer by a process that is ending.
  StrCpy $1 0
  ${Do}
    Delete "$INSTDIR\vantelsvc.exe"
    Delete "$INSTDIR\vantelui.exe"
    Delete "$INSTDIR\wintun.dll"
    ${IfNot} ${FileExists} "$INSTDIR\vantelsvc.exe"
    ${AndIfNot} ${FileExists} "$INSTDIR\vantelui.exe"
    ${AndIfNot} ${FileExists} "$INSTDIR\wintun.dll"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 300
      DetailPrint "Some files in $INSTDIR are in use; they go at the next restart."
      Delete /REBOOTOK "$INSTDIR\vantelsvc.exe"
      Delete /REBOOTOK "$INSTDIR\vantelui.exe"
      Delete /REBOOTOK "$INSTDIR\wintun.dll"
      ${ExitDo}
    ${EndIf}
    Sleep 100
  ${Loop}
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ${If} $5 = 0
    RMDir /r "$APPDATA\${PRODUCT}"
  ${EndIf}
SectionEnd
