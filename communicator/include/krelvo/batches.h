// Batches: the reader runs a stored script (the script area or a numbered table) on its own,
// and the host waits for it and fetches its result number and status words.
// Workers take Communicator&; forwarders take Communicator* and give -2 for null.
#pragma once

#include "krelvo/abi.h"
#include "krelvo/communicator.h"
#include "krelvo/downloads.h"
#include "krelvo/kstring.h"

// More than BatchTimeout seconds since the batch was started.
inline constexpr int BATCH_ERR_TIMEOUT = -20;
// The batch is still running, the result could not be fetched, or the wait limit passed.
inline constexpr int BATCH_STILL_RUNNING = -1;
// A result answer too short to carry a result number.
inline constexpr int BATCH_NO_RESULT_NUMBER = 1;

// Starts the script area's batch with a 16-bit parameter and stamps the start time.
KRELVO_EXPORT int KRELVO_CDECL ExcuteMulAPDU(Communicator& comm, int batchParameter, int cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ExcuteMulAPDU(Communicator* comm, int batchParameter, CARD_AB cardAB, int macNo);
// Starts it and waits for the reader's completion frame (serial and UDP links only), at most
// BatchTimeout: 0 when the frame came, -20 when it did not, the link's code when the read
// failed otherwise.
KRELVO_EXPORT int KRELVO_CDECL ExcuteMulAPDUSyn(Communicator& comm, int batchParameter, int cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ExcuteMulAPDUSyn(Communicator* comm, int batchParameter, CARD_AB cardAB,
                                                int macNo);
// The result number (0..65535) with the status words as hex, 1 for a short answer, -1 when
// the result could not be fetched, -20 after BatchTimeout.
KRELVO_EXPORT int KRELVO_CDECL CheckBatchResult(Communicator& comm, Krelvo::string& statusWords, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CheckBatchResult(Communicator* comm, Krelvo::string& statusWords, int macNo);
// Start, wait for the end and fetch the result; the Ex forms give -1 once waitLimitMs passed.
KRELVO_EXPORT int KRELVO_CDECL StartBatch(Communicator* comm, Krelvo::string& statusWords, int batchParameter,
                                          CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL StartBatchEx(Communicator* comm, Krelvo::string& statusWords, int waitLimitMs,
                                            int batchParameter, CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL KV_TableBatch(Communicator* comm, Krelvo::string& statusWords, int table,
                                             int batchParameter, CARD_AB cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL KV_TableBatchEx(Communicator* comm, Krelvo::string& statusWords, int table,
                                               int waitLimitMs, int batchParameter, CARD_AB cardAB, int macNo);
