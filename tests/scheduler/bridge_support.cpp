// The stand-in bridge of the heartbeat suites, for the owner alerts.
#include "heartbeat/heartbeat_support.cpp"
