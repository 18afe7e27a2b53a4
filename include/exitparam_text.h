// The text of a call record's message as a reader shows it: the whole
// message its writer kept beside the record where szErrMsg holds only its
// beginning, else szErrMsg itself (see ExitParamKeepWholeMessage).
#ifndef QRX_EXITPARAM_TEXT_H
#define QRX_EXITPARAM_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "exitparam.h"

inline std::string ExitParamMessageText(const EXITPARAM& ep) {
  if (ExitParamWholeMessage) {
    if (char* whole = ExitParamWholeMessage(&ep)) {
      std::string text(whole);
      std::free(whole);
      return text;
    }
  }
  return std::string(ep.szErrMsg, strnlen(ep.szErrMsg, EXITPARAM_MSG_MAX));
}

#endif  // QRX_EXITPARAM_TEXT_H
