// Messages of the driver: every message goes to the main log and to the console at once.
//
// TMainDlg::ShowMessage (text, caption) is the driver's one message operation; it formats
// "caption: text" and hands it to TMainDlg::WriteLogMessage, the log-and-console message:
//   - the main log (when logging is on) receives one record, written under the main-log lock
//     (driver/main_log.h): the log header, the text and an empty line;
//   - standard output receives the header, standard error "twk: " and the text.
// Names that are not valid UTF-8 appear as "\xNN". Driver thread only.
//
// The functions are members of TMainDlg (driver/main_dlg.h); this header only names the
// pieces of a record.
#pragma once

#include <string>

// The separator lines of log records: 49 '=' above a header, 49 '-' below its job lines.
std::string LogRuleEquals();
std::string LogRuleDashes();
