#include "base/rpc/rpt_transport.h"

rptTransport::~rptTransport() = default;

std::string rptTransportSink::name() { return std::string(); }

rptTransportSink::~rptTransportSink() = default;
