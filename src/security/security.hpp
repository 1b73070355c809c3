#pragma once
// Device identity and authorization: keys and certificate, data-directory
// records, signed device requests, the local authorizer.
#include "security/authorizer.hpp"
#include "security/identity.hpp"
#include "security/records.hpp"
#include "security/signed_headers.hpp"
