// winsock2.h must come before the windows.h that the header brings in.
#include <winsock2.h>

#include "sim/wine_hid/virtual_board.hpp"

#include "sim/wine_hid/driver/board_link.h"

#include <algorithm>
#include <cstdio>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::sim {
namespace {

// Requested size of the pipe's input buffer and of its output buffer.
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kSliceMs = 50;         // how often a blocked thread looks at the stop flag
constexpr DWORD kFrameWriteMs = 1000;  // a frame the driver does not take by then is lost
constexpr std::uint32_t kAnswerSliceMs = 500;
constexpr auto kPresencePeriod = std::chrono::milliseconds(10);
// A pipe closed by an earlier emulator lasts until the driver has seen it go.
constexpr auto kPipeCreateWait = std::chrono::seconds(3);
constexpr char kRelayPortFile[] = "C:\\orv-board-serial.port";

// Owns one socket handle and closes it on scope exit. Copying is disabled so that two objects
// can't close the same handle; INVALID_SOCKET is a legal content and means there is nothing to
// close.
class Socket {
public:
    explicit Socket(SOCKET socket) : socket_(socket) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
        }
    }
    SOCKET get() const { return socket_; }

private:
    SOCKET socket_;
};

// The relay's TCP port from its file; 0 while there is none.
unsigned short relay_port()
{
    std::FILE* file = std::fopen(kRelayPortFile, "r");
    if (file == nullptr) {
        return 0;
    }
    unsigned port = 0;
    const bool read = std::fscanf(file, "%u", &port) == 1;
    std::fclose(file);
    // The range is checked before the cast: 70000 gives 0 here, where a bare cast to 16 bits would
    // give port 4464.
    return read && port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

// Connected to the relay, or INVALID_SOCKET.
SOCKET connect_relay(unsigned short port)
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return s;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that fails to connect is closed here, so the caller owns a handle only when the
    // result is not INVALID_SOCKET.
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Owns the event that an OVERLAPPED points to. It is manual-reset and starts unsignalled: it stays
// signalled after a wait has seen it, so code that reuses one, as serve() does, must reset it
// before the next operation.
class Event {
public:
    Event() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        if (handle_ == nullptr) {
            throw std::runtime_error("CreateEvent failed");
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { CloseHandle(handle_); }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Waits for an overlapped operation in slices until it ends, `stop` turns
// true (then it is cancelled), or `limit_ms` has passed (also cancelled).
// True when it completed successfully; `count` gets the bytes moved.
bool finish(HANDLE pipe, OVERLAPPED& overlapped, const std::atomic<bool>& stop, DWORD limit_ms, DWORD& count)
{
    DWORD waited = 0;
    // Each time-out adds 50 ms, so a limit of 1000 ends the wait after 20 slices. With INFINITE
    // only `stop` ends it early: `waited` stays even, also when it wraps, and so never reaches
    // 0xFFFFFFFF.
    while (WaitForSingleObject(overlapped.hEvent, kSliceMs) == WAIT_TIMEOUT) {
        waited += kSliceMs;
        if (stop.load() || waited >= limit_ms) {
            CancelIoEx(pipe, &overlapped);
            // Waits for the cancelled operation to end. The OVERLAPPED, its event and the buffer
            // live on the callers' stacks, and returning earlier would let the system write to
            // them after they are gone.
            GetOverlappedResult(pipe, &overlapped, &count, TRUE);
            return false;
        }
    }
    return GetOverlappedResult(pipe, &overlapped, &count, FALSE) != FALSE;
}

// Creates the only instance of the pipe. FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while
// the name is still in use, and that case is tried again every 20 ms for up to 3 s. Another error
// throws at once, as does the deadline, so the caller never gets an invalid handle.
HANDLE create_pipe()
{
    const auto deadline = std::chrono::steady_clock::now() + kPipeCreateWait;
    for (;;) {
        const HANDLE pipe = CreateNamedPipeA(
            ORV_LINK_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
            kPipeBuffer, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            return pipe;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY)
            || std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("cannot create " ORV_LINK_PIPE_NAME " (error " + std::to_string(error)
                                     + "): is another virtual board running in this prefix?");
        }
        Sleep(20);
    }
}

}  // namespace

// Brings the board to its starting state and creates the pipe before any thread starts: a throw
// from create_pipe() then leaves no thread to join, and the threads find pipe_ valid. The
// transport stays null until serve() has a driver and syncs the presence.
VirtualBoard::VirtualBoard(VirtualBoardOptions options)
    : options_(std::move(options)), board_(clock_, options_.board)
{
    if (!options_.plugged) {
        board_.unplug();
    }
    answers_seen_ = board_.bootloader().answers_sent();
    pipe_ = create_pipe();
    server_ = std::thread([this] { serve(); });
    answerer_ = std::thread([this] { answer(); });
    presence_ = std::thread([this] { follow_presence(); });
    if (options_.serial_side) {
        serial_ = std::thread([this] { relay_serial(); });
    }
}

// Raises the flag first, then joins, and closes the pipe last because the threads still use the
// handle until they end. The serial thread exists only with serial_side, hence the joinable()
// test.
VirtualBoard::~VirtualBoard()
{
    stopping_ = true;
    answer_wanted_.notify_all();
    server_.join();
    answerer_.join();
    presence_.join();
    if (serial_.joinable()) {
        serial_.join();
    }
    CloseHandle(pipe_);
}

// Polls connected_ every 10 ms. The flag is tested before the deadline, so a zero time-out still
// returns true when the driver is already there.
bool VirtualBoard::wait_for_driver(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!connected_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

// Polls every 5 ms for an exact match, so `bits` has to be the whole expected mask; 0 waits until
// no device is reported.
bool VirtualBoard::wait_for_reported(std::uint8_t bits, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reported_.load() != bits) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

// Changes the board and reports the result under one hold of link_mutex_, so no other frame goes
// out between the two. Without a driver the sync does nothing, and serve() reports the state when
// one connects.
void VirtualBoard::plug()
{
    std::lock_guard lock(link_mutex_);
    if (options_.board.start_in_bootloader) {
        board_.plug_in_to_bootloader();
    } else {
        board_.plug_in();
    }
    sync_presence_locked();
}

void VirtualBoard::unplug()
{
    std::lock_guard lock(link_mutex_);
    board_.unplug();
    sync_presence_locked();
}

// Writes one frame of fixed size: the type byte, then the payload, cut at ORV_LINK_PAYLOAD and
// padded with zeros. Callers hold link_mutex_, which keeps frames in order. False means no driver,
// or a write that failed or was not complete in time.
bool VirtualBoard::send(char type, const void* payload, std::size_t length)
{
    if (!connected_.load()) {
        return false;
    }
    std::array<std::uint8_t, ORV_LINK_FRAME> frame{};
    frame[0] = static_cast<std::uint8_t>(type);
    std::memcpy(frame.data() + 1, payload, std::min<std::size_t>(length, ORV_LINK_PAYLOAD));
    Event event;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD count = 0;
    if (!WriteFile(pipe_, frame.data(), ORV_LINK_FRAME, nullptr, &overlapped)
        && GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    // A flag that stays false: shutdown does not cut a frame short, only kFrameWriteMs does. The
    // caller's link_mutex_ can therefore be held for about a second when the driver does not read.
    const std::atomic<bool> never{false};
    return finish(pipe_, overlapped, never, kFrameWriteMs, count) && count == ORV_LINK_FRAME;
}

// Turns the board's mode into presence bits, opens or drops the bootloader transport to match, and
// tells the driver if the bits changed. The caller holds link_mutex_. With serial_side set,
// bootloader mode gives only the bootloader bit and application mode only the serial bit; any
// other mode gives 0.
void VirtualBoard::sync_presence_locked()
{
    if (!connected_.load()) {
        return;
    }
    const BoardMode mode = board_.mode();
    std::uint8_t bits = 0;
    bits |= mode == BoardMode::Bootloader ? ORV_PRESENT_BOOTLOADER : 0;
    bits |= options_.serial_side && mode == BoardMode::Application ? ORV_PRESENT_SERIAL : 0;
    // Each appearance of the bootloader is a new conversation, as on a new USB handle.
    const bool bootloader = (bits & ORV_PRESENT_BOOTLOADER) != 0;
    if (bootloader != (transport_ != nullptr)) {
        transport_ = bootloader ? std::shared_ptr<HidTransport>(board_.open_hid()) : nullptr;
        // Starts the count afresh, so answers from the previous session are not owed to the new
        // one. answer_mutex_ is taken inside link_mutex_ here; answer() never takes link_mutex_
        // while holding answer_mutex_, which rules out a deadlock.
        answers_seen_ = board_.bootloader().answers_sent();
        std::lock_guard answer_lock(answer_mutex_);
        answers_due_ = 0;
    }
    // reported_ changes only after a successful send, so a lost frame leaves the difference
    // standing and the next call from follow_presence() tries again.
    if (bits != reported_.load() && send(ORV_LINK_PRESENCE, &bits, 1)) {
        reported_ = bits;
    }
}

// Hands one output report to the bootloader and acknowledges it in any case, with 0 when there is
// no transport or it refuses the report.
void VirtualBoard::on_output(const std::uint8_t* payload)
{
    std::lock_guard lock(link_mutex_);
    ++reports_in_;
    HidReport report;
    std::memcpy(report.data(), payload, report.size());
    const bool taken = transport_ != nullptr && transport_->write_report(report);
    const std::uint8_t done = taken ? 1 : 0;
    send(ORV_LINK_WRITE_DONE, &done, 1);
    const std::uint64_t produced = board_.bootloader().answers_sent();
    // The bootloader's running total shows how many answers this report caused: with 5 seen and 7
    // produced, 2 more become due. The answerer thread fetches them, so the pipe reader does not
    // wait for them.
    if (produced > answers_seen_) {
        {
            std::lock_guard answer_lock(answer_mutex_);
            answers_due_ += produced - answers_seen_;
        }
        answers_seen_ = produced;
        answer_wanted_.notify_one();
    }
    sync_presence_locked();
}

// Serves one driver connection after another on the same pipe instance: wait for a client,
// announce the port name and presence, read frames until the link breaks, then clear the link
// state and disconnect so that the next client can connect.
void VirtualBoard::serve()
{
    while (!stopping_.load()) {
        Event event;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD count = 0;
        if (!ConnectNamedPipe(pipe_, &overlapped)) {
            // An overlapped connect returns FALSE even when all is well: ERROR_IO_PENDING means no
            // client yet, ERROR_PIPE_CONNECTED that one arrived before the call. Other errors
            // reset the pipe and try again after a pause.
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (!finish(pipe_, overlapped, stopping_, INFINITE, count)) {
                    continue;
                }
            } else if (error != ERROR_PIPE_CONNECTED) {
                DisconnectNamedPipe(pipe_);
                Sleep(kSliceMs);
                continue;
            }
        }
        {
            std::lock_guard lock(link_mutex_);
            connected_ = true;
            reported_ = 0;  // a newly connected driver has no devices yet
            std::array<char, ORV_LINK_PAYLOAD> name{};
            // Copies at most size() - 1 characters into a zeroed array, so the name always ends in
            // a NUL, even when it is cut.
            options_.board.port_name.copy(name.data(), name.size() - 1);
            send(ORV_LINK_PORT_NAME, name.data(), name.size());
            sync_presence_locked();
        }

        std::array<std::uint8_t, ORV_LINK_FRAME> frame{};
        DWORD have = 0;
        while (!stopping_.load()) {
            OVERLAPPED read{};
            read.hEvent = event.get();
            ResetEvent(event.get());
            // The pipe carries bytes, not messages, so a frame may come in pieces. Each read asks
            // only for what is missing: after 20 bytes it asks for ORV_LINK_FRAME - 20 and appends
            // at offset 20, and so never takes bytes of the next frame.
            if (!ReadFile(pipe_, frame.data() + have, ORV_LINK_FRAME - have, nullptr, &read)
                && GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (!finish(pipe_, read, stopping_, INFINITE, count) || count == 0) {
                break;
            }
            have += count;
            if (have < ORV_LINK_FRAME) {
                continue;
            }
            have = 0;
            if (frame[0] == ORV_LINK_OUTPUT) {
                on_output(frame.data() + 1);
            }
        }

        {
            // Cleared under the lock, so no send() is halfway through a frame when the pipe is
            // disconnected below. An answerer still holding the old transport finds that
            // transport_ differs and drops what was due.
            std::lock_guard lock(link_mutex_);
            connected_ = false;
            reported_ = 0;
            transport_.reset();
        }
        DisconnectNamedPipe(pipe_);
    }
}

// Fetches due answers from the bootloader transport and sends them as input frames. It holds
// answer_mutex_ except while reading and sending, so on_output() can add to the count meanwhile.
void VirtualBoard::answer()
{
    std::unique_lock answer_lock(answer_mutex_);
    while (!stopping_.load()) {
        // The time limit matters for shutdown: the destructor notifies without holding the mutex,
        // so a wake-up can fall between the test and the wait, and the flag is then seen within
        // 100 ms.
        answer_wanted_.wait_for(answer_lock, std::chrono::milliseconds(100),
                                [&] { return answers_due_ > 0 || stopping_.load(); });
        if (answers_due_ == 0) {
            continue;
        }
        answer_lock.unlock();
        std::shared_ptr<HidTransport> transport;
        {
            std::lock_guard lock(link_mutex_);
            // The copied shared_ptr keeps the transport alive during the unlocked read, even if a
            // sync or a disconnect drops transport_ meanwhile.
            transport = transport_;
        }
        // Sleeps until the answer is due (about a frame after its request), unlocked.
        const std::optional<HidReport> report =
            transport ? transport->read_report(kAnswerSliceMs) : std::nullopt;
        bool sent = false;
        bool live = false;
        if (transport) {
            std::lock_guard lock(link_mutex_);
            // Checked again after the read: the board may have been unplugged or a new session
            // opened, and an old answer must not reach the new conversation.
            live = transport_ == transport && board_.bootloader().attached();
            if (report && live) {
                sent = send(ORV_LINK_INPUT, report->data(), report->size());
            }
        }
        answer_lock.lock();
        if (report && sent) {
            ++reports_out_;
            // A sync may have zeroed the count while the mutex was released; subtracting 1 from 0
            // would wrap the unsigned value to a huge number of due answers.
            answers_due_ -= answers_due_ > 0 ? 1 : 0;
        } else if (!live) {
            answers_due_ = 0;  // the session ended: its answers went with it
        }
    }
}

// Catches mode changes that come from neither a report nor plug() or unplug(), by comparing the
// board with reported_ every 10 ms.
void VirtualBoard::follow_presence()
{
    while (!stopping_.load()) {
        {
            std::lock_guard lock(link_mutex_);
            sync_presence_locked();
        }
        std::this_thread::sleep_for(kPresencePeriod);
    }
}

// Feeds bytes from the relay to the board. Each failed or ended connection leads back to reading
// the port file, so a relay restarted on another port is found again.
void VirtualBoard::relay_serial()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return;
    }
    while (!stopping_.load()) {
        const unsigned short port = relay_port();
        const Socket relay(port == 0 ? INVALID_SOCKET : connect_relay(port));
        if (relay.get() == INVALID_SOCKET) {
            Sleep(100);
            continue;
        }
        relay_connected_ = true;
        while (!stopping_.load()) {
            // select() overwrites the set, so it is rebuilt each time. The 100000 µs limit, a
            // tenth of a second, brings the loop back to the stop flag when no data arrive.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(relay.get(), &readable);
            timeval slice{0, 100000};
            const int ready = select(0, &readable, nullptr, nullptr, &slice);
            if (ready < 0) {
                break;
            }
            if (ready == 0) {
                continue;
            }
            char bytes[256];
            const int count = recv(relay.get(), bytes, sizeof bytes, 0);
            // 0 means the relay closed the connection, a negative count an error; both leave the
            // inner loop, and `relay` closes its socket at the end of this pass.
            if (count <= 0) {
                break;
            }
            // As they came: the board frames them into lines itself.
            board_.serial_input(std::string_view(bytes, static_cast<std::size_t>(count)));
        }
        relay_connected_ = false;
    }
    WSACleanup();
}

}  // namespace orv::sim
