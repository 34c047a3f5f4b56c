// A download of one object on a background thread into a bounded read-ahead, shared by
// the object stores: the store's own request (signing, retries, error texts) is the
// `fetch` function, which streams the answer through the handlers it is given.
//
// Thread-safety: the reader is used by one thread; its download thread is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/http_client.h"
#include "remote/bucket.h"

namespace ombrix::remote::objstore {

// Bytes the reader keeps ahead of the caller.
inline constexpr std::size_t kReadAhead = std::size_t{8} << 20;

using HeadHandler = std::function<void(long, const HttpHeaders&)>;
using BodyHandler = std::function<bool(std::string_view)>;
// Sends the download on `session` with the handlers as the request's on_head and on_body;
// the error of the exchange or of a non-2xx answer.
using Fetch = std::function<RemoteStatus(HttpSession&, const HeadHandler&, const BodyHandler&)>;
// The object's attributes from the head of a 2xx answer.
using HeadAttributes = std::function<RemoteResult<BucketAttributes>(const HttpResponse&)>;

// Starts the download and waits for the answer's head: the open object, or the error.
RemoteResult<BucketObject> OpenStreamReader(Fetch fetch, HeadAttributes attributes);

}  // namespace ombrix::remote::objstore
