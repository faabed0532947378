#include "workspace_pilot/pilot_support.hpp"
