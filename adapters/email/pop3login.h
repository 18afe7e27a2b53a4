// POP3 login and session (pop3login.cpp).
#pragma once

#include "adapters/common/wsock.h"
#include "inet_session.h"

int RM_POP3Login(InetSession* pop);
// A successful reply whose class is not continueChar ends the login early with 1.
int UserPassLogin(WSInfo* ws, const char* user, const char* password, const char* account,
                  char continueChar);
// Fetches the listing once, then reads forward to the first number at or above *currentMessage.
int RM_POP3GetUIDL(InetSession* pop);
int RM_POP3Logoff(InetSession* pop, int keepDeletions);
