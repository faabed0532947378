// The same fixture as the scheduler's suite.
#include "scheduler/scheduler_support.cpp"
