#pragma once
// Target "pcap": a network packet capture run by the host, and its file
// published for download.

#include "newapi/INewApiHandler.h"

class NewPcapHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewPcapHandler();
const char* getNewPcapHandlerTarget();
