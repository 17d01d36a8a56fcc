#pragma once

namespace vexa::init {

// Starts this build's modules of the base runtime once per process, in
// their fixed order. Throws vexa::exception "vexa-rpt already initialized"
// on a second call.
void install_api();

}  // namespace vexa::init
