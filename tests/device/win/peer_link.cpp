/*
 * Carries the tests' commands to the peer over one TCP connection, as text lines that each get one
 * line back. The constructor reads the environment and connects; on failure it stores the reason
 * and leaves socket_ invalid, which makes each later request return an empty string. The send,
 * receive and port queries build a command, pass it to request and interpret the reply. Binary
 * data travels as hex, so a newline in it cannot end a line early.
 */
#include "tests/device/win/peer_link.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace orv::test {

PeerLink& PeerLink::instance()
{
    static PeerLink link;
    return link;
}

PeerLink::PeerLink() : socket_(INVALID_SOCKET)
{
    const char* com = std::getenv("ORV_SERIAL_COM");
    port_name_ = com ? com : "";
    const char* address = std::getenv("ORV_SERIAL_PEER");
    if (!address || port_name_.empty()) {
        error_ = "ORV_SERIAL_PEER/ORV_SERIAL_COM not set: run this test through serial_peer.py";
        return;
    }
    const std::string text = address;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error_ = "bad ORV_SERIAL_PEER: " + text;
        return;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        error_ = "WSAStartup failed";
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) != 0) {
        error_ = "cannot resolve " + text;
        return;
    }
    // Only the first resolved address is tried, and a failed socket() skips connect().
    const SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s == INVALID_SOCKET || connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        error_ = "cannot connect to the peer at " + text;
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
    } else {
        socket_ = s;
    }
    freeaddrinfo(found);
}

PeerLink::~PeerLink()
{
    if (socket_ != INVALID_SOCKET) {
        closesocket(static_cast<SOCKET>(socket_));
    }
    WSACleanup();
}

std::string PeerLink::request(const std::string& command)
{
    if (socket_ == INVALID_SOCKET) {
        return {};
    }
    const auto s = static_cast<SOCKET>(socket_);
    const std::string line = command + "\n";
    std::size_t sent = 0;
    // send() may accept only part of the line, so the loop goes on from the first unsent byte.
    while (sent < line.size()) {
        const int n = ::send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (n <= 0) {
            return {};
        }
        sent += static_cast<std::size_t>(n);
    }
    for (;;) {
        // pending_ is searched before recv() because one read can bring more than a line: of
        // "OK\nDA", "OK" is returned and "DA" waits for the next call.
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return reply;
        }
        char buffer[512];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool PeerLink::send(const std::string& bytes) { return request("SEND " + to_hex(bytes)) == "OK"; }

bool PeerLink::send_pieces(const std::vector<std::string>& pieces, std::uint32_t gap_ms)
{
    // The pieces "HEL" and "\n" with a gap of 10 become "PIECES 10 48454c 0a".
    std::string command = "PIECES " + std::to_string(gap_ms);
    for (const std::string& piece : pieces) {
        command += ' ' + to_hex(piece);
    }
    return request(command) == "OK";
}

std::string PeerLink::received(std::size_t at_least)
{
    const std::string reply = request("RECV " + std::to_string(at_least));
    // An unexpected reply comes back as marked text, so a test comparing bytes fails and shows it.
    return reply.rfind("DATA ", 0) == 0 ? from_hex(reply.substr(5)) : "<no reply: " + reply + ">";
}

bool PeerLink::port_held(std::uint32_t wait_ms)
{
    return request("WAITCLOSED " + std::to_string(wait_ms)) == "OPEN";
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    // The dash keeps an empty value present as a word of its own between the spaces of a command.
    if (bytes.empty()) {
        return "-";
    }
    std::string hex;
    for (const char c : bytes) {
        // A plain char may be negative from 0x80 up and would then index before the table.
        const auto b = static_cast<unsigned char>(c);
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace orv::test
