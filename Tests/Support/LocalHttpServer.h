/*
 * Plays a scripted HTTP peer on the loopback interface, so client code can be tested against known
 * replies. The constructor opens the listener and starts a worker thread, which takes connections
 * one at a time, reads a request, stores it and sends the next response. Test and worker share the
 * request list under a mutex and an atomic stop flag. The destructor raises that flag and joins
 * the worker before the socket is closed.
 */
#pragma once

#include <juce_core/juce_core.h>

#include "Support/LumoraTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test
{
/** A tiny HTTP server on 127.0.0.1 that answers each connection with the next
    scripted response and records the requests. It stops by itself after its
    responses are used up or after ten seconds. */
class LocalHttpServer
{
public:
    struct Response
    {
        int status = 200;
        std::string body;
        std::string extraHeaders; // each ending in "\r\n"
    };

    struct Request
    {
        std::string head;
        std::string body;
    };

    // Port 0 lets the system choose a free port, and getsockname reads back which one it was. If
    // any step fails, the port stays 0 and no worker starts, so a test can check getPort first.
    // The thread is started in the body, when all members already exist.
    explicit LocalHttpServer (std::vector<Response> script) : responses (std::move (script))
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = 0;

        socklen_t length = sizeof (address);
        if (listener < 0 || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (listener, 8) != 0 || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;

        port = ntohs (address.sin_port);
        worker = std::thread ([this] { serve(); });
    }

    ~LocalHttpServer()
    {
        // The worker still uses the listener until it is joined, so closing comes last. An idle
        // worker sees the flag after at most one 50 ms poll; one that is waiting for request bytes
        // goes on until they arrive, the peer closes or the deadline passes.
        stop = true;
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            ::close (listener);
    }

    int getPort() const { return port; }
    juce::String url (const juce::String& path) const { return "http://127.0.0.1:" + juce::String (port) + path; }

    std::vector<Request> getRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return requests;
    }

private:
    void serve()
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
        size_t next = 0;

        while (! stop && next < responses.size() && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            // The short poll keeps accept from blocking, so the loop can recheck the stop flag and
            // the deadline.
            pollfd waiting { listener, POLLIN, 0 };
            if (::poll (&waiting, 1, 50) <= 0)
                continue;

            const int connection = ::accept (listener, nullptr, nullptr);
            if (connection < 0)
                continue;

            // A response is used up by the connection itself, even when the peer leaves before
            // completing its head.
            handle (connection, responses[next++], deadline);
            ::close (connection);
        }
    }

    // Appends one chunk of at most 4096 bytes. False means that the peer closed, the read failed
    // or the deadline passed, so callers loop until they have enough.
    static bool readSome (int connection, std::string& into, double deadline)
    {
        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            pollfd waiting { connection, POLLIN, 0 };
            if (::poll (&waiting, 1, 50) <= 0)
                continue;

            char buffer[4096];
            const auto got = ::recv (connection, buffer, sizeof (buffer), 0);
            if (got <= 0)
                return false;
            into.append (buffer, (size_t) got);
            return true;
        }
        return false;
    }

    void handle (int connection, const Response& response, double deadline)
    {
        std::string data;
        size_t headEnd = std::string::npos;
        // Searches the whole text again after each read, because the blank line may be split
        // across two chunks.
        while ((headEnd = data.find ("\r\n\r\n")) == std::string::npos)
            if (! readSome (connection, data, deadline))
                return;

        Request request;
        request.head = data.substr (0, headEnd);
        const juce::String head (request.head);

        // Without a Content-Length header the body counts as empty beyond what arrived along with
        // the head.
        size_t contentLength = 0;
        juce::StringArray headLines;
        headLines.addLines (head);
        for (const auto& line : headLines)
            if (line.startsWithIgnoreCase ("Content-Length:"))
                contentLength = (size_t) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        // A client that sends this header may hold its body back until it gets the interim reply.
        if (head.containsIgnoreCase ("Expect: 100-continue"))
            sendAll (connection, "HTTP/1.1 100 Continue\r\n\r\n");

        // The last read may already contain body bytes. With a length of 5 and "he" after the
        // blank line, the loop below waits for three more.
        request.body = data.substr (headEnd + 4);
        while (request.body.size() < contentLength)
            if (! readSome (connection, request.body, deadline))
                break;

        {
            // Stored before the reply is sent, so a client that has its answer will find the
            // request in getRequests.
            const std::lock_guard<std::mutex> lock (mutex);
            requests.push_back (request);
        }

        // The extra headers must bring their own line ends, since the bare line break after them
        // closes the head. Status 404 with body "no" gives "HTTP/1.1 404 Scripted" and a length of
        // 2.
        std::string reply = "HTTP/1.1 " + std::to_string (response.status) + " Scripted\r\n"
                          + "Content-Length: " + std::to_string (response.body.size()) + "\r\n"
                          + "Connection: close\r\n" + response.extraHeaders + "\r\n" + response.body;
        sendAll (connection, reply);
    }

    static void sendAll (int connection, const std::string& text)
    {
        size_t sent = 0;
        while (sent < text.size())
        {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the test process. send may accept only part of the text, hence the loop.
            const auto n = ::send (connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += (size_t) n;
        }
    }

    int listener = -1;
    int port = 0;
    std::vector<Response> responses;
    std::atomic<bool> stop { false };
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<Request> requests;
};

/** Keeps proxies out of requests to the local server. */
struct NoProxy
{
    // Both spellings are set because HTTP clients differ in which one they read. The object must
    // live as long as the requests it covers.
    ScopedEnv lower { "no_proxy", "*" };
    ScopedEnv upper { "NO_PROXY", "*" };
};
} // namespace lumora::test
