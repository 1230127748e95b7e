// The link prefix of log lines written for a handle.
#pragma once
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// "COM%d:", "ip=%s,port=%d:" (TCP and UDP), "[RF]" in front for a contactless reader, empty
// for other kinds. Returns 0.
int GetLogPrefix(const Communicator& comm, Krelvo::string& out);
