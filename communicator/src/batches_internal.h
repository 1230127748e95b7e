// The batch steps that the exported batch operations are made of.
#pragma once
#include "krelvo/communicator.h"

// The batch start request alone, without the start stamp: 0 or a negative code.
int ExcuteMulAPDUFrame(Communicator& comm, int batchParameter, int cardAB, int macNo);
// 0 finished, -1 still running (no answer), -4 another answer, or the exchange's code.
int QueryBatchState(Communicator& comm, int macNo);
