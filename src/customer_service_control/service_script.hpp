#pragma once
// The fixed text of the service-control script (without its SETTINGS line).
namespace qv::customer_service_control {

extern const char* const kServiceScriptBody;

}  // namespace qv::customer_service_control
