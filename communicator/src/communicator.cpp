/*
 * Constructs handles with no link, null connection pointers, the default timeout and first
 * sequence number.
 */
#include "krelvo/communicator.h"

Communicator::Communicator()
    : kind(COMM_KIND_NONE),
      registryIndex(0),
      udpConn(nullptr),
      tcpConn(nullptr),
      comSlot(nullptr),
      responseTimeout(COMM_DEFAULT_RESPONSE_TIMEOUT),
      apduSeq(COMM_FIRST_APDU_SEQ),
      rfFlag(0),
      batchStartTick(0) {}
