// The caps that keep every request bounded in memory and time. The service uses the defaults;
// tests shrink them to reach the refusals with small inputs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quill::service {

struct ServiceLimits {
    // A merge carries two Base64 images inside the body, so this leaves room for two images of
    // maxImageBytes each after form or JSON framing.
    std::size_t maxRequestBytes = 32u << 20;
    // Bytes of one image file, whether sent inline or fetched.
    std::size_t maxImageBytes = 10u << 20;
    // Pixels of one image, judged from its header before anything is decoded.
    std::uint64_t maxPixels = 4096ull * 4096ull;
    int maxSide = 16384;
    // JPEG scans; a progressive file with thousands of tiny scans decodes slowly out of all
    // proportion to its size.
    int maxJpegScans = 64;
    // Faces reported per image.
    int maxFaces = 10;
    // Detection runs on a copy scaled down to this longer side; boxes are scaled back.
    int detectMaxSide = 1280;

    // An image address longer than this is refused before anything is fetched.
    std::size_t maxAddressBytes = 16u << 10;
    int maxRedirects = 3;
    std::chrono::milliseconds fetchConnectTimeout{5000};
    std::chrono::milliseconds fetchTotalTimeout{15000};

    // Deadlines of a connection, each for the whole step however the bytes trickle in: the TLS
    // handshake; a request head, counted from when the connection is ready for one (so it is also
    // how long an idle connection is kept); the body, counted from its head; sending the reply.
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::chrono::milliseconds requestHeadTimeout{10000};
    std::chrono::milliseconds requestBodyTimeout{60000};
    std::chrono::milliseconds replyTimeout{60000};
    // After a refusal the rest of the request is read and dropped for at most this long, so that
    // the client sees the reply instead of a reset connection.
    std::chrono::milliseconds lingerTimeout{2000};

    std::size_t maxRequestHeadBytes = 16u << 10;
    int maxRequestsPerConnection = 100;

    // Connections open at once, and from one client address. At either cap a new connection
    // closes the one that has waited longest without a request under way.
    int maxConnections = 256;
    int maxConnectionsPerClient = 128;

    // Bytes held at once for request bodies being received or worked on and images fetched:
    // eight bodies of the largest size and a few fetched images. A request that does not fit
    // is answered as busy.
    std::size_t maxBufferedBytes = 320u << 20;

    // How long a request waits for a free worker, or fetcher, before it is answered as busy.
    std::chrono::milliseconds workerWait{60000};

    bool operator==(const ServiceLimits&) const = default;
};

}  // namespace quill::service
