// The call of the interface this library does not serve: object payload
// types. It fails plainly rather than pretend.
#include "platform/dbutil.h"

extern "C" {

QRX_EXPORT Column_Def* BuildTypeDef(const char*, const char*, DBConnectContext*, int* status,
                                    int) {
  if (status) *status = DBU_FAILED;
  return nullptr;
}

}  // extern "C"
