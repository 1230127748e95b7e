// Batch start, wait and result against the simulated script memory.
#include <gtest/gtest.h>
int batches_placeholder;
