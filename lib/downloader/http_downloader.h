// The HTTP implementation of the downloader: fetches one URL into a folder
// (mirrors first, then the request's own address, with a proxy-free retry when
// the proxy is at fault), names the file from the response when the request
// names none, writes it into the staging folder, validates its checksum and
// only then publishes it under its stored name. Every outcome is a downloader
// Response; nothing is thrown.
//
// One service is shared by all downloads of its owner; each download has its
// own Config and follows redirects with its own headers.
//
// The parts: fetch.h (requests, proxy fallback, the checksum file),
// staging.h (staging and publishing), space_ledger.h (the free-space floor),
// naming.h (the name taken from a response).
#pragma once

#include <memory>

#include "downloader/downloader.h"
#include "env/env.h"
#include "http_client/config.h"
#include "http_client/service.h"

namespace gw::downloader {

// A downloader on a client service of `clientType` built from `config`,
// writing package files through `env`.
std::shared_ptr<Service> GetDownloader(http_client::ClientType clientType, const http_client::ClientConfig& config,
                                       std::shared_ptr<Env> env);

}  // namespace gw::downloader
