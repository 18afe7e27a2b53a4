// Test helper: one OCI connection (environment, error, server, service
// context, session) to a database declared for the OCI stand-in.
#pragma once

#include <cstring>
#include <string>

#include "platform/oci.h"

namespace ocitest {

// Opens one OCI session for a test and turns OCI errors into a number or text. Conn::Open creates
// the environment, allocates the other handles from it, attaches to the server and logs on; Type
// needs the service context this leaves behind. The destructor ends the session before it frees
// the environment. LastCode and LastError both read the first error record of the handle they are
// given.
inline int LastCode(OCIError* err) {
  sb4 code = 0;
  OraText buf[512];
  OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR);
  return code;
}

// Gives the code, a colon and the message, or an empty string when no error record can be read.
inline std::string LastError(OCIError* err) {
  sb4 code = 0;
  OraText buf[512] = {0};
  if (OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return "";
  return std::to_string(code) + ":" + reinterpret_cast<char*>(buf);
}

// Each handle is null until Open fills it, which lets the destructor run on a Conn that was never
// opened.
struct Conn {
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* ses = nullptr;
  // Returns 0, or the ORA code of the failed attach or logon.
  int Open(const std::string& connect, const char* user, const char* pw) {
    OCIEnvInit(&env, OCI_DEFAULT, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&srv), OCI_HTYPE_SERVER, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&ses), OCI_HTYPE_SESSION, 0, nullptr);
    if (OCIServerAttach(srv, err, reinterpret_cast<const OraText*>(connect.c_str()),
                        static_cast<sb4>(connect.size()), 0) != OCI_SUCCESS)
      return LastCode(err);
    // OCISessionBegin finds the server through the service context, so this link has to be set
    // before the logon.
    OCIAttrSet(svc, OCI_HTYPE_SVCCTX, srv, 0, OCI_ATTR_SERVER, err);
    OCIAttrSet(ses, OCI_HTYPE_SESSION, const_cast<char*>(user), static_cast<ub4>(strlen(user)),
               OCI_ATTR_USERNAME, err);
    OCIAttrSet(ses, OCI_HTYPE_SESSION, const_cast<char*>(pw), static_cast<ub4>(strlen(pw)),
               OCI_ATTR_PASSWORD, err);
    if (OCISessionBegin(svc, err, ses, OCI_CRED_RDBMS, OCI_DEFAULT) != OCI_SUCCESS)
      return LastCode(err);
    // OCISessionBegin does not put the session into the service context; later calls through svc,
    // such as the one in Type, need it there.
    OCIAttrSet(svc, OCI_HTYPE_SVCCTX, ses, 0, OCI_ATTR_SESSION, err);
    return 0;
  }
  OCIType* Type(const char* schema, const char* name) {
    OCIType* t = nullptr;
    OCITypeByName(env, err, svc, reinterpret_cast<const OraText*>(schema),
                  static_cast<ub4>(strlen(schema)), reinterpret_cast<const OraText*>(name),
                  static_cast<ub4>(strlen(name)), nullptr, 0, OCI_DURATION_DEFAULT,
                  OCI_TYPEGET_HEADER, &t);
    return t;
  }
  ~Conn() {
    if (svc && ses) OCISessionEnd(svc, err, ses, 0);
    // Freeing the environment also frees the handles allocated from it, so err, srv, svc and ses
    // need no calls of their own.
    if (env) OCIHandleFree(env, OCI_HTYPE_ENV);
  }
};

}  // namespace ocitest
