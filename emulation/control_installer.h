// The emulated installer's session, for tests of the custom action.
#pragma once

#include <string>
#include <vector>

#include "emulated_installer.h"

namespace emulated {

// The installer (emulated_installer.h): one install session, whose handle
// installHandle() gives, with a property table and a log of the messages
// sent to it. reset() empties the table and the log, closes every record
// and disarms the cancel.
//
// As on the platform: MsiGetPropertyW reports a missing property as the
// empty string; given room for fewer characters than the value and its
// terminator, it copies what fits, terminated, and returns ERROR_MORE_DATA,
// with the value's length without the terminator in *valueLength (also its
// report on success). A record has fields 0 to the count it was made with
// (ERROR_INVALID_PARAMETER beyond); an unknown handle is
// ERROR_INVALID_HANDLE, and MsiCreateRecord fails with 0. MsiProcessMessage
// takes the session's handle and a record, and returns IDOK, IDCANCEL once
// the installer is cancelled, and -1 when it fails (failCall) or is given a
// handle it does not know. A failing operation changes nothing.
MSIHANDLE installHandle();
void setProperty(const std::string &name, const std::string &value);  // UTF-8

// One message MsiProcessMessage took, in the order they came.
struct Message {
  INSTALLMESSAGE kind;              // INSTALLMESSAGE_INFO, ...
  std::vector<std::string> fields;  // field 0 on, UTF-8; an integer in
                                    // decimal, an empty field ""
  std::string text;  // field 0 as a template: "[N]" replaced by field N,
                     // "[\c]" by c, "[NAME]" by the property's value; a
                     // "{...}" group kept whole when it holds no "[...]",
                     // without its braces when every "[...]" in it has a
                     // value, dropped when one is empty; "" when field 0
                     // is empty. Not emulated: Wine's formatting of the
                     // text of the other fields again.
};
std::vector<Message> messages();

// The installer is cancelled at the nth message from now (1 = the next
// one): that message and every later one get IDCANCEL. 0 disarms it.
void cancelAtMessage(unsigned long nth);

unsigned openRecords();  // records made and not yet closed

// What the action runs as: MSIRUNMODE_SCHEDULED (a deferred action, the
// default), MSIRUNMODE_ROLLBACK, MSIRUNMODE_COMMIT, or 0 (an immediate
// action). MsiGetMode reports true for that mode alone; MsiGetActiveDatabase
// gives a handle to an immediate action only, 0 to the others and for any
// handle but the session's, as on the platform.
void setRunMode(int mode);

}  // namespace emulated
