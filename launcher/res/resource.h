// Identifiers of the launcher's resources, commands and messages; shared by tarvolin.rc and
// the program's code. Plain numbers only, so that the resource compiler reads it too.
#pragma once

// Dialogs.
#define IDD_ABOUT 100
#define IDD_MAIN 102
#define IDD_CONFIG 104

// Strings: the about item of the main window's system menu; the Windows Sockets failure;
// the tray tip's lines for today's total and the time of the last record ("%1" stands for
// the value).
#define IDS_ABOUT_ITEM 101
#define IDS_SOCKETS_FAILED 103
#define IDS_TIP_RECORDS 105
#define IDS_TIP_LAST 106
// The tray tip's line for the Windows service's state.
#define IDS_TIP_SERVICE_RUNNING 107
#define IDS_TIP_SERVICE_STOPPED 108
#define IDS_TIP_SERVICE_STARTING 109
#define IDS_TIP_SERVICE_STOPPING 110
// The outcome of the tray menu's last month's report: "%1" stands for the workbook's path,
// "%2" for Pelmora.exe's exit status.
#define IDS_REPORT_WRITTEN 111
#define IDS_REPORT_BAD_FILES 112
#define IDS_REPORT_FAILED 113
#define IDS_REPORT_NOT_STARTED 114

// Icons: the window and tray icon (one 48 x 48 image); the about box's (16 to 256 pixels).
#define IDI_MAIN 128
#define IDI_ABOUT 130

// Controls of the configuration dialog.
#define IDC_AREA_CODE 1000
#define IDC_ENCRYPT_YES 1001
#define IDC_ENCRYPT_NO 1002

// Commands: the about item of the system menu, and the tray menu's items (the last, exit,
// is IDCANCEL).
#define IDM_ABOUT 16
#define IDM_OPEN_RECORDS 1034
#define IDM_AUTOSTART 1036
#define IDM_CONFIGURE 1037
#define IDM_OPEN_PAGE 1038
#define IDM_SERVICE 1039
#define IDM_LAST_MONTH_REPORT 1040

// The tray icon's callback message (WM_USER + 11) and the icon's identifier.
#define WM_TRAY_CALLBACK 1035
#define TRAY_ICON_ID 130

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
