/*
 * Builds a USB gadget by creating directories and writing attribute files under configfs, then
 * decides which of its two functions the host sees. The constructor picks a controller, locks it,
 * clears a gadget of the same name and creates both functions, neither linked nor bound yet.
 * enumerate_as() links one function into the configuration and writes the controller's name to
 * UDC, which puts the gadget on the bus; leave_bus() undoes the binding but keeps the link.
 * on_bus_, linked_ and linked_function_ mirror the kernel's state, so enumerate_as() and
 * leave_bus() change them after the matching step has succeeded.
 */
#include "sim/usb_gadget/configfs_gadget.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orv::sim::usb {
namespace {

namespace fs = std::filesystem;

const fs::path kGadgetRoot = "/sys/kernel/config/usb_gadget";
const fs::path kUdcClass = "/sys/class/udc";
constexpr char kConfig[] = "configs/c.1";
constexpr char kStrings[] = "strings/0x409";

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// configfs attributes take one write() each; a short write is a failure.
void write_attribute(const fs::path& path, const void* bytes, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    const ssize_t written = ::write(fd, bytes, size);
    // close() may change errno, so the write's error is saved before it.
    const int error = errno;
    ::close(fd);
    if (written < 0) fail("cannot write", path, error);
    // A short write sets no errno, so EIO stands in for it.
    if (static_cast<std::size_t>(written) != size) fail("short write to", path, EIO);
}

void write_text(const fs::path& path, const std::string& text)
{
    write_attribute(path, text.data(), text.size());
}

std::string hex16(std::uint16_t value)
{
    // "0x", four digits and the terminator take 7 of the 8 bytes: 0x04D8 gives "0x04d8" and 5
    // gives "0x0005".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return text;
}

// Whether the gadget's UDC attribute names a controller.
bool bound_udc(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // An unbound gadget's UDC reads as a lone newline, a bound one's as the controller's name. An
    // attribute that cannot be read counts as unbound.
    return got > 0 && text[0] != '\n';
}

void make_dir(const fs::path& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create", path, errno);
}

std::vector<std::string> udc_names()
{
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kUdcClass, error)) {
        names.push_back(entry.path().filename().string());
    }
    if (error) fail("cannot list", kUdcClass, error.value());
    // Directory iteration has no defined order; sorting makes the default in chosen_udc(), the
    // first name, the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string chosen_udc(const std::string& wanted)
{
    const std::vector<std::string> names = udc_names();
    if (names.empty()) {
        throw std::runtime_error("no USB device controller in " + kUdcClass.string()
                                 + " (is dummy_hcd loaded?)");
    }
    if (wanted.empty()) return names.front();
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return wanted;
    std::string known;
    for (const std::string& name : names)
        known += (known.empty() ? "" : ", ") + name;
    throw std::runtime_error("no USB device controller " + wanted + " in " + kUdcClass.string()
                             + " (there are " + known + ")");
}

// The first line of a small attribute, without its newline; empty when unreadable.
std::string read_line(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const char* function_dir(GadgetFunction function)
{
    return function == GadgetFunction::Acm ? "functions/acm.usb0" : "functions/hid.usb0";
}

const char* link_name(GadgetFunction function)
{
    return function == GadgetFunction::Acm ? "acm.usb0" : "hid.usb0";
}

}  // namespace

std::vector<std::uint8_t> bootloader_report_descriptor()
{
    return {
        0x06, 0x00, 0xFF,  // usage page: vendor 0xFF00
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection: application
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8 bits
        0x95, 0x40,        //   report count 64
        0x09, 0x01,        //   usage 1
        0x81, 0x02,        //   input: data, variable, absolute
        0x95, 0x40,        //   report count 64
        0x09, 0x01,        //   usage 1
        0x91, 0x02,        //   output: data, variable, absolute
        0xC0,              // end collection
    };
}

ConfigfsGadget::ConfigfsGadget(std::string udc, GadgetIdentity identity) : identity_(std::move(identity))
{
    if (::access(kGadgetRoot.c_str(), F_OK) != 0) {
        throw std::runtime_error(kGadgetRoot.string()
                                 + " is missing (configfs not mounted, or libcomposite not loaded)");
    }
    udc_ = chosen_udc(udc);
    name_ = "orv-" + udc_;
    root_ = kGadgetRoot / name_;
    const fs::path controller = kUdcClass / udc_;
    udc_lock_.reset(::open(controller.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!udc_lock_) fail("cannot open", controller, errno);
    // The lock must come before the leftover check below: a gadget of this name found while
    // holding it does not belong to another running board program. LOCK_NB turns a held lock into
    // an immediate error instead of a wait.
    if (::flock(udc_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw std::runtime_error(udc_ + " is in use by another orv-usb-board (it holds the lock on "
                                     + controller.string() + ")");
        }
        fail("cannot lock", controller, errno);
    }
    // A board program that was killed leaves its gadget behind, maybe bound to the UDC.
    if (::access(root_.c_str(), F_OK) == 0) {
        // remove_all() unbinds only when on_bus_ is set, so the flag is first taken from the
        // leftover's own UDC attribute.
        on_bus_ = bound_udc(root_ / "UDC");
        remove_all();
        removed_leftover_ = true;
    }
    try {
        make_dir(root_);
        write_text(root_ / "idVendor", hex16(identity_.vendor_id));
        write_text(root_ / "idProduct", hex16(identity_.acm_product_id));
        write_text(root_ / "bcdDevice", "0x0100");
        write_text(root_ / "bcdUSB", "0x0200");
        make_dir(root_ / kStrings);
        write_text(root_ / kStrings / "manufacturer", identity_.manufacturer);
        write_text(root_ / kStrings / "product", identity_.acm_product);
        write_text(root_ / kStrings / "serialnumber", identity_.serial_number);
        make_dir(root_ / kConfig);
        write_text(root_ / kConfig / "MaxPower", "100");

        const fs::path acm = root_ / function_dir(GadgetFunction::Acm);
        make_dir(acm);
        // The kernel picks the port number when the function directory is created, so it is read
        // back instead of assumed: "1" gives /dev/ttyGS1.
        const std::string port = read_line(acm / "port_num");
        if (port.empty()) fail("cannot read", acm / "port_num", EIO);
        tty_node_ = "/dev/ttyGS" + port;
        const fs::path hid = root_ / function_dir(GadgetFunction::Hid);
        make_dir(hid);
        write_text(hid / "protocol", "0");
        write_text(hid / "subclass", "0");
        write_text(hid / "report_length", "64");
        const std::vector<std::uint8_t> descriptor = bootloader_report_descriptor();
        write_attribute(hid / "report_desc", descriptor.data(), descriptor.size());
        // "MAJOR:MINOR"; f_hid names its node hidg<MINOR> once bound.
        const std::string dev = read_line(hid / "dev");
        const std::size_t colon = dev.find(':');
        // Both a missing colon and an empty minor are refused. For "236:1" the colon is at 3 and
        // the text from 4 on, "1", gives /dev/hidg1.
        if (colon == std::string::npos || colon + 1 == dev.size()) fail("cannot read", hid / "dev", EIO);
        hid_node_ = "/dev/hidg" + dev.substr(colon + 1);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the half-built
        // gadget is removed here. Parts not made yet do no harm: remove_all() ignores ENOENT.
        remove_all();
        throw;
    }
}

ConfigfsGadget::~ConfigfsGadget() { remove_all(); }

void ConfigfsGadget::enumerate_as(GadgetFunction function)
{
    // The order matters: off the bus first, then the old link, ids and product text, then the new
    // link, and the binding last, so that the host enumerates a complete device.
    leave_bus();
    // A link to the same function is kept. Going from Acm to Hid removes acm.usb0 here and makes
    // hid.usb0 below; Hid again after leave_bus() goes straight to the ids.
    if (linked_ && linked_function_ != function) {
        const fs::path link = root_ / kConfig / link_name(linked_function_);
        if (::unlink(link.c_str()) != 0) fail("cannot remove", link, errno);
        linked_ = false;
    }
    const bool acm = function == GadgetFunction::Acm;
    write_text(root_ / "idProduct", hex16(acm ? identity_.acm_product_id : identity_.hid_product_id));
    write_text(root_ / kStrings / "product", acm ? identity_.acm_product : identity_.hid_product);
    if (!linked_) {
        const fs::path target = root_ / function_dir(function);
        const fs::path link = root_ / kConfig / link_name(function);
        if (::symlink(target.c_str(), link.c_str()) != 0) fail("cannot link", link, errno);
        linked_ = true;
        linked_function_ = function;
    }
    write_text(root_ / "UDC", udc_);
    on_bus_ = true;
}

void ConfigfsGadget::leave_bus()
{
    if (!on_bus_) return;
    write_text(root_ / "UDC", "\n");
    // Cleared after the write, so if unbinding throws, the gadget still counts as bound and
    // remove_all() tries again.
    on_bus_ = false;
}

void ConfigfsGadget::remove_all() noexcept
{
    // Best effort, innermost first: configfs refuses to remove a directory that
    // still has links or children.
    if (on_bus_) {
        try {
            write_text(root_ / "UDC", "\n");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orv-usb-board: %s\n", error.what());
        }
        on_bus_ = false;
    }
    // Both names are tried whatever linked_ says, because a leftover from another process may have
    // either link. A missing one is no error.
    for (const GadgetFunction function : {GadgetFunction::Acm, GadgetFunction::Hid}) {
        (void)::unlink((root_ / kConfig / link_name(function)).c_str());
    }
    linked_ = false;
    for (const fs::path& dir :
         {root_ / kConfig / kStrings, root_ / kConfig, root_ / function_dir(GadgetFunction::Acm),
          root_ / function_dir(GadgetFunction::Hid), root_ / kStrings, root_}) {
        // ENOENT is expected: the constructor may have failed before making a directory, and it
        // makes no strings directory under the configuration.
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "orv-usb-board: cannot remove %s: %s\n", dir.c_str(), std::strerror(errno));
        }
    }
}

}  // namespace orv::sim::usb
