/* A Wine bus driver for the virtual ORV board.
 *
 * It is installed as the root device root\orvboard and reports up to two
 * children: the board's HID bootloader (04D8:003C, 64-byte vendor reports;
 * Wine puts its own winehid.sys and hidclass.sys on it through the compatible
 * id WINEBUS\WINE_COMP_HID) and the board's serial side (04D8:FD92, a COM-port
 * interface with a PortName). Which children exist, and every report, come
 * from the emulator process over the named pipe \\.\pipe\orv-virtual-board;
 * the driver holds no board logic. The frames on the pipe are described in
 * board_link.h.
 *
 * Wine runs drivers as user-mode code inside winedevice.exe, so the pipe is an
 * ordinary client handle and the worker thread may block on it. */
#include <ntddk.h>

#include "board_link.h"

/* Exported by ntoskrnl; declared only in ntifs.h, which does not build together with ntddk.h. */
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSYSAPI NTSTATUS NTAPI ZwCancelIoFile(HANDLE file, PIO_STATUS_BLOCK io);
NTSYSAPI NTSTATUS NTAPI ZwCreateEvent(PHANDLE event, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                      EVENT_TYPE type, BOOLEAN initial_state);

/* The HID minidriver interface, from Microsoft's public documentation of the
 * HID minidriver IOCTLs (mingw's ddk/hidclass.h has placeholder values). */
#define ORV_HID_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
/* The transfer method is part of the control code's number, so this request needs its own macro:
   id 101 gives 0x000B0195 here but would give 0x000B0197 with METHOD_NEITHER, and the switch in
   child_internal_ioctl() would not match it. */
#define ORV_HID_IN_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define ORV_IOCTL_HID_GET_DEVICE_DESCRIPTOR ORV_HID_CTL_CODE(0)
#define ORV_IOCTL_HID_GET_REPORT_DESCRIPTOR ORV_HID_CTL_CODE(1)
#define ORV_IOCTL_HID_READ_REPORT ORV_HID_CTL_CODE(2)
#define ORV_IOCTL_HID_WRITE_REPORT ORV_HID_CTL_CODE(3)
#define ORV_IOCTL_HID_GET_STRING ORV_HID_CTL_CODE(4)
#define ORV_IOCTL_HID_ACTIVATE_DEVICE ORV_HID_CTL_CODE(7)
#define ORV_IOCTL_HID_DEACTIVATE_DEVICE ORV_HID_CTL_CODE(8)
#define ORV_IOCTL_HID_GET_DEVICE_ATTRIBUTES ORV_HID_CTL_CODE(9)
#define ORV_IOCTL_HID_SET_OUTPUT_REPORT ORV_HID_IN_CTL_CODE(101)

#define ORV_HID_STRING_ID_IMANUFACTURER 14
#define ORV_HID_STRING_ID_IPRODUCT 15

#include <pshpack1.h>
/* Copied out byte for byte as a USB descriptor, so it must stay packed: 9 bytes. With normal
   alignment wReportLength would move from offset 7 to 8 and bLength would become 10. */
typedef struct {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    UCHAR bReportType;
    USHORT wReportLength;
} ORV_HID_DESCRIPTOR;
#include <poppack.h>

typedef struct {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} ORV_HID_DEVICE_ATTRIBUTES;

/* What an output request's UserBuffer points to. It describes the report; the bytes themselves are
   behind reportBuffer. */
typedef struct {
    PUCHAR reportBuffer;
    ULONG reportBufferLen;
    UCHAR reportId;
} ORV_HID_XFER_PACKET;

/* GUID_DEVINTERFACE_COMPORT */
static const GUID comport_interface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

/* Vendor page 0xFF00: 64 8-bit input and 64 8-bit output fields, no report
 * ids, so HidP_GetCaps gives report lengths of 65. */
static const UCHAR report_descriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x81, 0x02,       /*   Input (Data, Variable, Absolute) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x91, 0x02,       /*   Output (Data, Variable, Absolute) */
    0xC0,             /* End Collection */
};

#define FRAME_PAYLOAD ORV_LINK_PAYLOAD
#define FRAME_SIZE ORV_LINK_FRAME

#define INPUT_QUEUE_LENGTH 32
#define PORT_NAME_LENGTH 16

/* The values index bus->children, and CHILD_COUNT sizes that array and bounds the loops over it. */
enum child_kind { CHILD_BOOTLOADER, CHILD_SERIAL, CHILD_COUNT };

struct bus;

/* Device extension of a child PDO. A child lives from the frame that plugs it
 * in until its IRP_MN_REMOVE_DEVICE after the frame that unplugs it. */
struct child {
    BOOLEAN is_child; /* first in both extensions */
    enum child_kind kind;
    struct bus* bus;
    DEVICE_OBJECT* device;
    BOOLEAN reported;  /* in the bus's relations; guarded by bus->lock */
    BOOLEAN connected; /* I/O allowed; guarded by bus->lock */
    /* Both lists are guarded by bus->lock. A read waits here only when the queue below was empty,
       and deliver_input() fills the queue only when no read could be taken from here. */
    LIST_ENTRY reads;  /* pending IOCTL_HID_READ_REPORT */
    LIST_ENTRY writes; /* output reports sent, waiting for ORV_LINK_WRITE_DONE */
    /* Ring of reports that came before a read asked for them. queue_first is the oldest,
       queue_count how many are valid; all three are guarded by bus->lock. */
    UCHAR queue[INPUT_QUEUE_LENGTH][FRAME_PAYLOAD];
    ULONG queue_first;
    ULONG queue_count;
    /* A null Buffer means the interface is not registered; start_serial() and stop_serial() both
       go by that. */
    UNICODE_STRING interface_name; /* serial side */
    /* Copied from the bus when the child is created, so a port name frame that comes later affects
       the next serial child, not this one. */
    WCHAR port_name[PORT_NAME_LENGTH];
};

/* Device extension of the bus FDO on root\orvboard. */
struct bus {
    BOOLEAN is_child;
    DEVICE_OBJECT* device;
    DEVICE_OBJECT* pdo;
    DEVICE_OBJECT* lower;
    KSPIN_LOCK lock;
    struct child* children[CHILD_COUNT]; /* the reported ones; guarded by lock */
    WCHAR port_name[PORT_NAME_LENGTH];   /* guarded by lock */
    KMUTEX pipe_mutex;                   /* guards pipe for writers and for closing */
    /* Null while no emulator is connected; send_frame_locked() then refuses to send. */
    HANDLE pipe;
    /* One event serves all writers, which works because pipe_mutex lets one write run at a time.
       The worker's reads have an event of their own. */
    HANDLE write_event;
    HANDLE thread;
    /* Set once by stop_bus() and read by the worker between connections and while it waits for
       data. */
    volatile LONG stopping;
};

/* Kept from DriverEntry because create_child() runs on the worker thread, where no driver object
   is passed in. */
static DRIVER_OBJECT* driver_object;

static void forget_serial_interface(void);

static void sleep_ms(LONG ms)
{
    LARGE_INTEGER interval;
    /* Negative means relative to now, in units of 100 ns: 50 ms is -500000. */
    interval.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* Ends the driver's ownership of the IRP, which must not be touched afterwards. Callers release
   bus->lock first, since completion can run code that sends the next request straight back into
   this driver. */
static void complete(IRP* irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* ---- queues of pending IRPs, cancel-safe ---- */

static struct child* child_of(DEVICE_OBJECT* device) { return device->DeviceExtension; }

static VOID NTAPI cancel_queued(DEVICE_OBJECT* device, IRP* irp)
{
    struct child* child = child_of(device);
    KIRQL irql;
    /* The I/O manager calls this with the cancel spin lock held, and it has to be released here.
       bus->lock is taken after that, not inside it. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&child->bus->lock, &irql);
    /* The entry is linked in a queue or, if dequeue_irp() met this IRP first, linked to itself.
       Unlinking works in both cases, so no flag is needed to tell them apart. */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&child->bus->lock, irql);
    complete(irp, STATUS_CANCELLED, 0);
}

/* With bus->lock held. False when the IRP is already being cancelled (the
 * caller completes it). */
static BOOLEAN queue_irp(LIST_ENTRY* queue, IRP* irp)
{
    IoSetCancelRoutine(irp, cancel_queued);
    /* Covers a cancel that came before the routine was set. Getting the routine back means that
       nobody will call it, so the IRP is still the caller's. If NULL comes back, cancel_queued()
       is already running and waiting for bus->lock; the IRP is then queued as usual and the
       routine unlinks and completes it. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        return FALSE;
    }
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    return TRUE;
}

/* With bus->lock held: the oldest IRP whose cancel routine has not started,
 * or null. An IRP being cancelled is unlinked so its cancel routine finds a
 * harmless self-linked entry. */
static IRP* dequeue_irp(LIST_ENTRY* queue)
{
    while (!IsListEmpty(queue)) {
        LIST_ENTRY* entry = RemoveHeadList(queue);
        IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        /* Taking the cancel routine back decides who owns the IRP. A non-null result means that
           cancellation can no longer complete it, so the caller must. */
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            return irp;
        }
        InitializeListHead(entry);
    }
    return NULL;
}

/* Completes every queued read and write of a child that is going away. */
static void fail_pending(struct child* child, NTSTATUS status)
{
    /* One IRP per turn, with the lock dropped before it is completed. Callers clear
       child->connected first; otherwise read_report() or write_report() could queue new IRPs
       behind this loop. */
    for (;;) {
        KIRQL irql;
        IRP* irp;
        KeAcquireSpinLock(&child->bus->lock, &irql);
        irp = dequeue_irp(&child->reads);
        if (irp == NULL) {
            irp = dequeue_irp(&child->writes);
        }
        KeReleaseSpinLock(&child->bus->lock, irql);
        if (irp == NULL) {
            return;
        }
        complete(irp, status, 0);
    }
}

/* ---- the pipe ---- */

/* Writes one frame with pipe_mutex held; false when the pipe is gone or the
 * write does not finish within a second. */
static BOOLEAN send_frame_locked(struct bus* bus, UCHAR type, const UCHAR* payload, ULONG length)
{
    UCHAR frame[FRAME_SIZE];
    IO_STATUS_BLOCK io;
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (bus->pipe == NULL) {
        return FALSE;
    }
    RtlZeroMemory(frame, sizeof frame);
    frame[0] = type;
    /* A payload shorter than 64 bytes is followed by the zeros set above, as frames have a fixed
       size. */
    RtlCopyMemory(frame + 1, payload, length < FRAME_PAYLOAD ? length : FRAME_PAYLOAD);
    timeout.QuadPart = -10000000LL;
    io.Status = STATUS_PENDING;
    io.Information = 0;
    status = ZwWriteFile(bus->pipe, bus->write_event, NULL, NULL, &io, frame, FRAME_SIZE, NULL, NULL);
    if (status == STATUS_PENDING) {
        if (ZwWaitForSingleObject(bus->write_event, FALSE, &timeout) != STATUS_SUCCESS) {
            /* The frame and the status block are on this stack, so the function must not return
               while the write may still use them. After the cancel it waits without a limit until
               the write has ended one way or the other. */
            ZwCancelIoFile(bus->pipe, &io);
            ZwWaitForSingleObject(bus->write_event, FALSE, NULL);
        }
        status = io.Status;
    }
    /* A partly written frame counts as a failure too: all 65 bytes must have gone out. */
    return NT_SUCCESS(status) && io.Information == FRAME_SIZE;
}

static void lock_pipe(struct bus* bus)
{
    KeWaitForSingleObject(&bus->pipe_mutex, Executive, KernelMode, FALSE, NULL);
}

static void unlock_pipe(struct bus* bus) { KeReleaseMutex(&bus->pipe_mutex, FALSE); }

static HANDLE connect_pipe(void)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;
    HANDLE pipe = NULL;
    RtlInitUnicodeString(&name, ORV_LINK_PIPE_NAME_NT);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    /* No FILE_SYNCHRONOUS_IO_* option: reads and writes may overlap. */
    if (!NT_SUCCESS(ZwCreateFile(&pipe, GENERIC_READ | GENERIC_WRITE, &attributes, &io, NULL, 0, 0, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE, NULL, 0))) {
        return NULL;
    }
    return pipe;
}

/* ---- children ---- */

static struct child* create_child(struct bus* bus, enum child_kind kind)
{
    DEVICE_OBJECT* device;
    struct child* child;
    if (!NT_SUCCESS(IoCreateDevice(driver_object, sizeof(struct child), NULL, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &device))) {
        return NULL;
    }
    child = device->DeviceExtension;
    RtlZeroMemory(child, sizeof *child);
    child->is_child = TRUE;
    child->kind = kind;
    child->bus = bus;
    child->device = device;
    /* Set before apply_presence() puts the child in bus->children, so I/O is allowed from the
       moment it can be enumerated. */
    child->reported = TRUE;
    child->connected = TRUE;
    InitializeListHead(&child->reads);
    InitializeListHead(&child->writes);
    /* Read without bus->lock: set_port_name() runs on the same worker thread, so the name cannot
       change during the copy. */
    RtlCopyMemory(child->port_name, bus->port_name, sizeof child->port_name);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return child;
}

/* Brings the reported children in line with a presence mask; false when
 * nothing changed. */
static BOOLEAN apply_presence(struct bus* bus, UCHAR mask)
{
    BOOLEAN changed = FALSE;
    int kind;
    /* Handles each kind on its own, so one mask can remove one child and add the other: going from
       0x01 to 0x02 drops the bootloader and creates the serial side, and the caller reports both
       with one invalidation. */
    for (kind = 0; kind < CHILD_COUNT; ++kind) {
        const BOOLEAN want =
            (mask & (kind == CHILD_BOOTLOADER ? ORV_PRESENT_BOOTLOADER : ORV_PRESENT_SERIAL)) != 0;
        struct child* gone = NULL;
        KIRQL irql;
        /* The slot is read without the lock because it is written only in this function, which
           runs on the worker or, at removal, after the worker has ended. The writes take the lock
           for the sake of readers on other threads. */
        if (want && bus->children[kind] == NULL) {
            struct child* child = create_child(bus, (enum child_kind)kind);
            /* If creation fails the slot stays empty, and the next presence frame that asks for
               this child tries again. */
            if (child != NULL) {
                KeAcquireSpinLock(&bus->lock, &irql);
                bus->children[kind] = child;
                KeReleaseSpinLock(&bus->lock, irql);
                changed = TRUE;
            }
        } else if (!want && bus->children[kind] != NULL) {
            KeAcquireSpinLock(&bus->lock, &irql);
            gone = bus->children[kind];
            bus->children[kind] = NULL;
            gone->reported = FALSE;
            /* Cleared under the lock before the pending IRPs are failed, so that none can be
               queued once the queues have been drained. The device object stays; child_pnp()
               deletes it when the PnP manager removes it. */
            gone->connected = FALSE;
            KeReleaseSpinLock(&bus->lock, irql);
            fail_pending(gone, STATUS_DEVICE_NOT_CONNECTED);
            changed = TRUE;
        }
    }
    return changed;
}

static void deliver_input(struct bus* bus, const UCHAR* report)
{
    struct child* child;
    IRP* irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    child = bus->children[CHILD_BOOTLOADER];
    if (child != NULL && child->connected) {
        /* A waiting read gets the report directly; otherwise it goes into the ring below. */
        irp = dequeue_irp(&child->reads);
        if (irp == NULL) {
            /* Kept until the class driver asks; the oldest goes when full, as in a device's IN buffer. */
            ULONG slot;
            /* With queue_first 31 and queue_count 32, the first moves to 0 and the count to 31, so
               the slot is (0 + 31) % 32 = 31, the one that held the oldest report. */
            if (child->queue_count == INPUT_QUEUE_LENGTH) {
                child->queue_first = (child->queue_first + 1) % INPUT_QUEUE_LENGTH;
                --child->queue_count;
            }
            slot = (child->queue_first + child->queue_count) % INPUT_QUEUE_LENGTH;
            RtlCopyMemory(child->queue[slot], report, FRAME_PAYLOAD);
            ++child->queue_count;
        }
    }
    KeReleaseSpinLock(&bus->lock, irql);
    if (irp != NULL) {
        /* The IRP has left the queue and lost its cancel routine, so it can be filled and
           completed without the lock. */
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < FRAME_PAYLOAD) {
            complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            return;
        }
        RtlCopyMemory(irp->UserBuffer, report, FRAME_PAYLOAD);
        complete(irp, STATUS_SUCCESS, FRAME_PAYLOAD);
    }
}

static void write_done(struct bus* bus, BOOLEAN taken)
{
    struct child* child;
    IRP* irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&bus->lock, &irql);
    child = bus->children[CHILD_BOOTLOADER];
    if (child != NULL) {
        /* Takes the head of the list, as the frame carries no id of the report it answers. Nothing
           happens if the child is gone or no write is waiting. */
        irp = dequeue_irp(&child->writes);
    }
    KeReleaseSpinLock(&bus->lock, irql);
    if (irp != NULL) {
        const ORV_HID_XFER_PACKET* packet = irp->UserBuffer;
        complete(irp, taken ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED,
                 taken ? packet->reportBufferLen : 0);
    }
}

static void set_port_name(struct bus* bus, const UCHAR* payload)
{
    KIRQL irql;
    ULONG i;
    KeAcquireSpinLock(&bus->lock, &irql);
    /* Copies at most 15 characters, widening ASCII to WCHAR, and leaves room for the terminator. A
       longer name is cut. */
    for (i = 0; i + 1 < PORT_NAME_LENGTH && payload[i] != 0; ++i) {
        bus->port_name[i] = payload[i];
    }
    bus->port_name[i] = 0;
    KeReleaseSpinLock(&bus->lock, irql);
}

/* ---- the worker: connects to the emulator, reads its frames ---- */

static void disconnect(struct bus* bus)
{
    /* The mutex keeps the handle from being closed under a writer in send_frame_locked(). It is
       released before the children go, so failing their IRPs does not hold up the pipe. */
    lock_pipe(bus);
    if (bus->pipe != NULL) {
        ZwClose(bus->pipe);
        bus->pipe = NULL;
    }
    unlock_pipe(bus);
    /* Without an emulator there is no board, so a lost pipe unplugs both children. The PnP manager
       is told only if there was one to unplug. */
    if (apply_presence(bus, 0)) {
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    }
}

/* Reads one whole frame; false when the pipe broke or the bus is stopping.
 * The wait is cut into half seconds so that a stop is seen. */
static BOOLEAN read_frame(struct bus* bus, HANDLE pipe, HANDLE event, UCHAR* frame)
{
    ULONG have = 0;
    /* A read may return part of a frame, so the rest is asked for until 65 bytes are there: after
       40 bytes the next read asks for 25 at offset 40. */
    while (have < FRAME_SIZE) {
        IO_STATUS_BLOCK io;
        NTSTATUS status;
        io.Status = STATUS_PENDING;
        io.Information = 0;
        status = ZwReadFile(pipe, event, NULL, NULL, &io, frame + have, FRAME_SIZE - have, NULL, NULL);
        if (status == STATUS_PENDING) {
            LARGE_INTEGER timeout;
            /* Half a second, in units of 100 ns. */
            timeout.QuadPart = -5000000LL;
            while (ZwWaitForSingleObject(event, FALSE, &timeout) == STATUS_TIMEOUT) {
                if (bus->stopping) {
                    ZwCancelIoFile(pipe, &io);
                    /* The read writes into this function's status block and the caller's frame, so
                       the cancelled read must have ended before returning. */
                    ZwWaitForSingleObject(event, FALSE, NULL);
                    return FALSE;
                }
            }
            status = io.Status;
        }
        /* A successful read of zero bytes would make no progress, so it is treated as a broken
           pipe. */
        if (!NT_SUCCESS(status) || io.Information == 0) {
            return FALSE;
        }
        have += (ULONG)io.Information;
    }
    return TRUE;
}

static VOID NTAPI worker(void* context)
{
    struct bus* bus = context;
    HANDLE read_event = NULL;
    UCHAR frame[FRAME_SIZE];

    if (!NT_SUCCESS(ZwCreateEvent(&read_event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE))) {
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    while (!bus->stopping) {
        HANDLE pipe = connect_pipe();
        if (pipe == NULL) {
            /* No emulator yet. The pause keeps the retry loop from spinning and still lets it see
               a stop soon. */
            sleep_ms(50);
            continue;
        }
        lock_pipe(bus);
        /* From here on writers can use the pipe. It is published before the first frame is read,
           and so before a child created by this connection can get a write. */
        bus->pipe = pipe;
        unlock_pipe(bus);

        while (read_frame(bus, pipe, read_event, frame)) {
            switch (frame[0]) {
            case ORV_LINK_PRESENCE:
                if (apply_presence(bus, frame[1])) {
                    /* Makes the PnP manager ask for the bus relations again. bus_relations() then
                       answers with the new set: new children get started, and missing ones are
                       removed. */
                    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
                }
                break;
            case ORV_LINK_INPUT: deliver_input(bus, frame + 1); break;
            case ORV_LINK_WRITE_DONE: write_done(bus, frame[1] != 0); break;
            case ORV_LINK_PORT_NAME: set_port_name(bus, frame + 1); break;
            default: break; /* unknown frames are ignored, so both ends can grow */
            }
        }
        /* Reached when the pipe broke or a stop was seen. In the first case the outer loop goes on
           to look for a new emulator. */
        disconnect(bus);
    }
    ZwClose(read_event);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- the bus FDO ---- */

static NTSTATUS NTAPI forwarded(DEVICE_OBJECT* device, IRP* irp, void* context)
{
    (void)device;
    (void)irp;
    KeSetEvent(context, IO_NO_INCREMENT, FALSE);
    /* Stops completion at this driver, so the IRP still belongs to bus_pnp(), which finishes the
       start work and completes it again itself. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Passes the IRP down and waits for it (Wine has no IoForwardIrpSynchronously). */
static NTSTATUS forward_and_wait(DEVICE_OBJECT* lower, IRP* irp)
{
    /* Lives on this stack, which is fine because the function does not return before the
       completion routine has signalled it. */
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forwarded, &done, TRUE, TRUE, TRUE);
    /* With another return value the lower driver has already completed the IRP and the routine has
       run, so there is nothing to wait for. */
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    return irp->IoStatus.Status;
}

static NTSTATUS bus_relations(struct bus* bus, IRP* irp)
{
    DEVICE_RELATIONS* relations;
    KIRQL irql;
    int kind;
    ULONG count = 0;
    relations = ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS) + CHILD_COUNT * sizeof(DEVICE_OBJECT*));
    if (relations == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeAcquireSpinLock(&bus->lock, &irql);
    for (kind = 0; kind < CHILD_COUNT; ++kind) {
        if (bus->children[kind] != NULL) {
            relations->Objects[count++] = bus->children[kind]->device;
            /* The PnP manager drops one reference for each object in the list, so each needs one
               taken here. Taking it under the lock ensures that the child is still a reported one. */
            ObReferenceObject(bus->children[kind]->device);
        }
    }
    KeReleaseSpinLock(&bus->lock, irql);
    relations->Count = count;
    irp->IoStatus.Information = (ULONG_PTR)relations;
    return STATUS_SUCCESS;
}

static void stop_bus(struct bus* bus)
{
    /* No worker was started, or it has already been stopped. */
    if (bus->thread == NULL) {
        return;
    }
    InterlockedExchange(&bus->stopping, 1);
    /* Waits without a limit: once the worker has ended, no other thread changes bus->children, and
       the handles it used can be closed. */
    ZwWaitForSingleObject(bus->thread, FALSE, NULL);
    ZwClose(bus->thread);
    bus->thread = NULL;
}

static NTSTATUS bus_pnp(struct bus* bus, IRP* irp)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* The lower device has to be started first, so the IRP goes down and comes back before the
           driver's own work. */
        status = forward_and_wait(bus->lower, irp);
        /* The check on the thread keeps a second start from creating another worker. Serial
           interface keys from an earlier session go before the worker can create a new serial
           child. */
        if (NT_SUCCESS(status) && bus->thread == NULL) {
            forget_serial_interface();
            status = ZwCreateEvent(&bus->write_event, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE);
            if (NT_SUCCESS(status)) {
                status = PsCreateSystemThread(&bus->thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, bus);
            }
        }
        complete(irp, status, 0);
        return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            status = bus_relations(bus, irp);
            if (!NT_SUCCESS(status)) {
                complete(irp, status, 0);
                return status;
            }
            /* The list is added on the way down: the status is set to success and the IRP passed
               on below. Other relation types go down untouched. */
            irp->IoStatus.Status = status;
        }
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
    case IRP_MN_REMOVE_DEVICE: {
        /* Kept in a local because the IRP goes down before the detach, and the bus extension
           disappears with IoDeleteDevice(). */
        DEVICE_OBJECT* lower = bus->lower;
        /* The worker goes first, then the pipe and the children, which the worker would otherwise
           go on changing, and then the event that writers wait on. */
        stop_bus(bus);
        disconnect(bus);
        if (bus->write_event != NULL) {
            ZwClose(bus->write_event);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(bus->device);
        return status;
    }
    default: break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

/* ---- child PDOs ---- */

/* A NUL-terminated (or, with multi, doubly terminated) copy in pool memory,
 * which the PnP manager frees. */
static NTSTATUS pool_string(IRP* irp, const WCHAR* text, BOOLEAN multi)
{
    /* Counted in characters with the terminators: "0" takes 2, and an empty multi-string also
       takes 2, which is a list without entries. Zeroing the memory supplies the terminators. */
    SIZE_T length = wcslen(text) + 1 + (multi ? 1 : 0);
    WCHAR* copy = ExAllocatePool(PagedPool, length * sizeof(WCHAR));
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(copy, length * sizeof(WCHAR));
    RtlCopyMemory(copy, text, wcslen(text) * sizeof(WCHAR));
    irp->IoStatus.Information = (ULONG_PTR)copy;
    return STATUS_SUCCESS;
}

/* Names the child for the PnP manager, which builds its registry keys from the device and instance
   ids. set_friendly_name() and forget_serial_interface() spell out the serial side's ids and
   instance 0 in fixed paths, so a change here must be made there too. */
static NTSTATUS child_query_id(struct child* child, IRP* irp, BUS_QUERY_ID_TYPE type)
{
    const BOOLEAN hid = child->kind == CHILD_BOOTLOADER;
    switch (type) {
    case BusQueryDeviceID:
        return pool_string(irp, hid ? L"ORVBOARD\\VID_04D8&PID_003C" : L"ORVBOARD\\VID_04D8&PID_FD92", FALSE);
    case BusQueryHardwareIDs:
        return pool_string(irp, hid ? L"ORVBOARD\\VID_04D8&PID_003C" : L"ORVBOARD\\VID_04D8&PID_FD92", TRUE);
    case BusQueryCompatibleIDs:
        /* This id brings Wine's HID drivers to the bootloader. The serial side has no compatible
           id and gets an empty list; it can run without a function driver because its capabilities
           say RawDeviceOK. */
        return hid ? pool_string(irp, L"WINEBUS\\WINE_COMP_HID", TRUE) : pool_string(irp, L"", TRUE);
    case BusQueryInstanceID: return pool_string(irp, L"0", FALSE);
    default: return irp->IoStatus.Status;
    }
}

#define SERIAL_NAME_LENGTH 64

/* "Orvandelix USB Serial (COM5)", the way the board's own driver names it. */
static void serial_name(const struct child* child, WCHAR* text)
{
    static const WCHAR start[] = L"Orvandelix USB Serial (";
    SIZE_T length = wcslen(start);
    SIZE_T i;
    RtlCopyMemory(text, start, sizeof start);
    /* Stops with room for the bracket and the terminator. The start takes 23 characters, so COM5
       ends at 27, the bracket goes to index 27 and the terminator to 28. A port name has at most
       15 characters and fits whole. */
    for (i = 0; child->port_name[i] != 0 && length + 2 < SERIAL_NAME_LENGTH; ++i) {
        text[length++] = child->port_name[i];
    }
    text[length++] = L')';
    text[length] = 0;
}

static NTSTATUS child_device_text(struct child* child, IRP* irp, DEVICE_TEXT_TYPE type)
{
    /* Text this driver does not supply leaves the IRP's status as it came, which is how a bus
       driver says that it did not handle the query. */
    if (type != DeviceTextDescription) {
        return irp->IoStatus.Status;
    }
    if (child->kind == CHILD_BOOTLOADER) {
        return pool_string(irp, L"ORV HID bootloader (virtual)", FALSE);
    }
    {
        WCHAR text[SERIAL_NAME_LENGTH];
        /* The name is built on the stack and pool_string() makes the copy that is handed out. */
        serial_name(child, text);
        return pool_string(irp, text, FALSE);
    }
}

/* The serial side's device key gets its PortName and the COM-port interface
 * is enabled, which is what SetupAPI's COM-port listing reads. */
/* Wine's SetupAPI lists every registered interface as present, even one
 * disabled or left from an earlier Wine session, so the serial side's
 * interface keys go whenever the serial side does (and at the bus's start):
 * find_board_ports then lists it only while it exists. */
static void forget_serial_interface(void)
{
#define SERIAL_INTERFACE_KEY                                                                                 \
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"                              \
    L"{86E0D1E0-8089-11D0-9CE4-08003E301F73}\\##?#ORVBOARD#VID_04D8&PID_FD92#0#{86e0d1e0-8089-11d0-9ce4-"    \
    L"08003e301f73}"
    /* Deepest key first, because a registry key that still has subkeys cannot be deleted. */
    static const WCHAR* const keys[] = {SERIAL_INTERFACE_KEY L"\\#\\Control", SERIAL_INTERFACE_KEY L"\\#",
                                        SERIAL_INTERFACE_KEY};
#undef SERIAL_INTERFACE_KEY
    SIZE_T i;
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        UNICODE_STRING path;
        OBJECT_ATTRIBUTES attributes;
        HANDLE key;
        RtlInitUnicodeString(&path, keys[i]);
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        /* A key that does not exist fails to open and is skipped, so this can run when nothing was
           registered. */
        if (NT_SUCCESS(ZwOpenKey(&key, DELETE, &attributes))) {
            ZwDeleteKey(key);
            ZwClose(key);
        }
    }
}

static void set_friendly_name(struct child* child)
{
    /* SPDRP_FRIENDLYNAME is the value FriendlyName of the device's Enum key,
     * which Wine's PnP manager does not fill in from the device text. */
    UNICODE_STRING path;
    UNICODE_STRING value_name;
    OBJECT_ATTRIBUTES attributes;
    WCHAR text[SERIAL_NAME_LENGTH];
    HANDLE key;
    serial_name(child, text);
    RtlInitUnicodeString(
        &path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ORVBOARD\\VID_04D8&PID_FD92\\0");
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_SET_VALUE, &attributes))) {
        RtlInitUnicodeString(&value_name, L"FriendlyName");
        /* The size is in bytes and includes the terminator, as REG_SZ data should. */
        ZwSetValueKey(key, &value_name, 0, REG_SZ, text, (ULONG)((wcslen(text) + 1) * sizeof(WCHAR)));
        ZwClose(key);
    }
}

static NTSTATUS start_serial(struct child* child)
{
    HANDLE key;
    UNICODE_STRING value_name;
    /* PortName and the friendly name are written before the interface is enabled at the end, so a
       program that reacts to the new interface finds both values. */
    NTSTATUS status = IoOpenDeviceRegistryKey(child->device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&value_name, L"PortName");
        status = ZwSetValueKey(key, &value_name, 0, REG_SZ, child->port_name,
                               (ULONG)((wcslen(child->port_name) + 1) * sizeof(WCHAR)));
        ZwClose(key);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    /* Its result is not checked: without a friendly name the port still starts. */
    set_friendly_name(child);
    /* A second start finds the interface already registered and just enables it. */
    if (child->interface_name.Buffer == NULL) {
        status = IoRegisterDeviceInterface(child->device, &comport_interface, NULL, &child->interface_name);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return IoSetDeviceInterfaceState(&child->interface_name, TRUE);
}

/* May run twice for one child, at surprise removal and again at removal. The null Buffer left by
   the first run keeps the second from freeing the name again. */
static void stop_serial(struct child* child)
{
    if (child->interface_name.Buffer != NULL) {
        IoSetDeviceInterfaceState(&child->interface_name, FALSE);
        RtlFreeUnicodeString(&child->interface_name);
        child->interface_name.Buffer = NULL;
    }
    forget_serial_interface();
}

static NTSTATUS child_pnp(struct child* child, IRP* irp)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    /* A bus driver must complete requests it does not know with the status they came with, so that
       value is what the default case hands back. */
    NTSTATUS status = irp->IoStatus.Status;
    KIRQL irql;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = child->kind == CHILD_SERIAL ? start_serial(child) : STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID: status = child_query_id(child, irp, stack->Parameters.QueryId.IdType); break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = child_device_text(child, irp, stack->Parameters.QueryDeviceText.DeviceTextType);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = TRUE;
        caps->EjectSupported = FALSE;
        caps->UniqueID = FALSE;
        /* True lets the serial side start without a function driver on top. The bootloader needs
           the HID drivers, so for it the flag is false. */
        caps->RawDeviceOK = child->kind == CHILD_SERIAL;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            DEVICE_RELATIONS* relations = ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS));
            if (relations == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = child->device;
            /* As in bus_relations(), the PnP manager releases this reference when it has used the
               list. */
            ObReferenceObject(child->device);
            irp->IoStatus.Information = (ULONG_PTR)relations;
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE: status = STATUS_SUCCESS; break;
    case IRP_MN_SURPRISE_REMOVAL:
        KeAcquireSpinLock(&child->bus->lock, &irql);
        /* Closes the gate first: read_report() and write_report() check this flag under the same
           lock, so nothing new is queued after fail_pending() has emptied the lists. */
        child->connected = FALSE;
        KeReleaseSpinLock(&child->bus->lock, irql);
        fail_pending(child, STATUS_DEVICE_NOT_CONNECTED);
        if (child->kind == CHILD_SERIAL) {
            stop_serial(child);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        BOOLEAN reported;
        KeAcquireSpinLock(&child->bus->lock, &irql);
        child->connected = FALSE;
        /* Copied while the lock is held, because the worker clears the flag in apply_presence().
           It decides below whether the device object goes. */
        reported = child->reported;
        KeReleaseSpinLock(&child->bus->lock, irql);
        fail_pending(child, STATUS_DEVICE_NOT_CONNECTED);
        if (child->kind == CHILD_SERIAL) {
            stop_serial(child);
        }
        complete(irp, STATUS_SUCCESS, 0);
        /* A child still reported (a removal asked for from above) stays until the emulator unplugs it. */
        if (!reported) {
            IoDeleteDevice(child->device);
        }
        return STATUS_SUCCESS;
    }
    default: break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Answers a request with fixed data and completes it on both paths, so the caller just returns the
   status. A buffer that is too small gets an error and no partial data. */
static NTSTATUS copy_out(IRP* irp, const void* data, ULONG length)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < length) {
        complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(irp->UserBuffer, data, length);
    complete(irp, STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
}

static NTSTATUS get_string(IRP* irp)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    /* These requests pass a number, not an address, in the input buffer pointer. The low 16 bits
       are the string id and the high ones the language: 0x0409000E gives 14, the manufacturer. */
    const ULONG id = (ULONG)(ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer & 0xFFFF;
    const WCHAR* text;
    switch (id) {
    case ORV_HID_STRING_ID_IMANUFACTURER: text = L"Orvandelix"; break;
    case ORV_HID_STRING_ID_IPRODUCT: text = L"ORV HID bootloader (virtual)"; break;
    default: complete(irp, STATUS_INVALID_PARAMETER, 0); return STATUS_INVALID_PARAMETER;
    }
    return copy_out(irp, text, (ULONG)((wcslen(text) + 1) * sizeof(WCHAR)));
}

static NTSTATUS read_report(struct child* child, IRP* irp)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR report[FRAME_PAYLOAD];
    BOOLEAN have = FALSE;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.OutputBufferLength < FRAME_PAYLOAD) {
        complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&child->bus->lock, &irql);
    if (!child->connected) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (child->queue_count > 0) {
        /* Copied to the stack because deliver_input() may reuse the slot as soon as the lock is
           released. The caller's buffer is filled after that. */
        RtlCopyMemory(report, child->queue[child->queue_first], FRAME_PAYLOAD);
        child->queue_first = (child->queue_first + 1) % INPUT_QUEUE_LENGTH;
        --child->queue_count;
        have = TRUE;
    } else if (!queue_irp(&child->reads, irp)) {
        status = STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&child->bus->lock, irql);

    if (have) {
        RtlCopyMemory(irp->UserBuffer, report, FRAME_PAYLOAD);
        complete(irp, STATUS_SUCCESS, FRAME_PAYLOAD);
        return STATUS_SUCCESS;
    }
    /* A pending IRP now belongs to the queue and may already be completed by another thread, so it
       is not touched again here. */
    if (status != STATUS_PENDING) {
        complete(irp, status, 0);
    }
    return status;
}

/* The output report goes to the emulator; the IRP completes when the
 * emulator says the board took it, as a USB transfer completes once the
 * device has accepted it. */
static NTSTATUS write_report(struct child* child, IRP* irp)
{
    const ORV_HID_XFER_PACKET* packet = irp->UserBuffer;
    const UCHAR* data;
    ULONG length;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;

    if (packet == NULL || packet->reportBuffer == NULL) {
        complete(irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    /* Without report ids the buffer may start with the report-id byte 0. */
    data = packet->reportBuffer;
    length = packet->reportBufferLen;
    /* 65 bytes that start with 0 become the 64 after it. A 64-byte report that starts with 0 is
       left alone, since that byte is data. */
    if (length == FRAME_PAYLOAD + 1 && data[0] == 0) {
        ++data;
        --length;
    }
    if (length != FRAME_PAYLOAD) {
        complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
        return STATUS_INVALID_BUFFER_SIZE;
    }

    /* The pipe lock keeps the queue in the order of the frames on the pipe. */
    lock_pipe(child->bus);
    /* The lock order is pipe mutex first, spin lock inside it. The mutex can block, so it must not
       be taken while the spin lock is held. */
    KeAcquireSpinLock(&child->bus->lock, &irql);
    if (!child->connected) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (!queue_irp(&child->writes, irp)) {
        status = STATUS_CANCELLED;
    }
    KeReleaseSpinLock(&child->bus->lock, irql);
    if (status == STATUS_PENDING && !send_frame_locked(child->bus, ORV_LINK_OUTPUT, data, FRAME_PAYLOAD)) {
        /* Still queued unless a cancel or an unplug has completed it meanwhile. */
        LIST_ENTRY* entry;
        KeAcquireSpinLock(&child->bus->lock, &irql);
        /* Looks for the IRP by address and does not read it first, since it may have been
           completed and freed by now. Finding its entry under the lock shows that it still exists. */
        for (entry = child->writes.Flink; entry != &child->writes; entry = entry->Flink) {
            if (entry == &irp->Tail.Overlay.ListEntry) {
                /* A null result means that cancel_queued() has started and will complete the IRP,
                   so it stays in the list and the status stays pending. */
                if (IoSetCancelRoutine(irp, NULL) != NULL) {
                    RemoveEntryList(entry);
                    status = STATUS_DEVICE_NOT_CONNECTED;
                }
                break;
            }
        }
        KeReleaseSpinLock(&child->bus->lock, irql);
        unlock_pipe(child->bus);
        if (status != STATUS_PENDING) {
            complete(irp, status, 0);
        }
        /* queue_irp() has marked the IRP as pending, so the dispatch routine has to return
           STATUS_PENDING even if the IRP was completed with an error just above. */
        return STATUS_PENDING;
    }
    unlock_pipe(child->bus);
    if (status != STATUS_PENDING) {
        complete(irp, status, 0);
    }
    return status;
}

static NTSTATUS child_internal_ioctl(struct child* child, IRP* irp)
{
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    /* These are HID requests, which the serial side does not serve. */
    if (child->kind != CHILD_BOOTLOADER) {
        complete(irp, STATUS_NOT_SUPPORTED, 0);
        return STATUS_NOT_SUPPORTED;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case ORV_IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
        /* Positional, in the order of the struct: its own length, the HID descriptor type, HID
           1.11, no country, one further descriptor, its type (report) and its length. The length
           comes from sizeof, so it follows a change to report_descriptor. */
        ORV_HID_DESCRIPTOR descriptor = {sizeof(ORV_HID_DESCRIPTOR), 0x21, 0x0111, 0, 1, 0x22,
                                         sizeof report_descriptor};
        return copy_out(irp, &descriptor, sizeof descriptor);
    }
    case ORV_IOCTL_HID_GET_REPORT_DESCRIPTOR:
        return copy_out(irp, report_descriptor, sizeof report_descriptor);
    case ORV_IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
        ORV_HID_DEVICE_ATTRIBUTES attributes;
        RtlZeroMemory(&attributes, sizeof attributes);
        /* The vendor and product ids below repeat those in child_query_id() and must stay in step
           with them. */
        attributes.Size = sizeof attributes;
        attributes.VendorID = 0x04D8;
        attributes.ProductID = 0x003C;
        attributes.VersionNumber = 0x0100;
        return copy_out(irp, &attributes, sizeof attributes);
    }
    case ORV_IOCTL_HID_GET_STRING: return get_string(irp);
    case ORV_IOCTL_HID_READ_REPORT: return read_report(child, irp);
    case ORV_IOCTL_HID_WRITE_REPORT:
    /* Both ways of sending an output report end in the same function, so both wait for the
       emulator's answer. */
    case ORV_IOCTL_HID_SET_OUTPUT_REPORT: return write_report(child, irp);
    case ORV_IOCTL_HID_ACTIVATE_DEVICE:
    case ORV_IOCTL_HID_DEACTIVATE_DEVICE: complete(irp, STATUS_SUCCESS, 0); return STATUS_SUCCESS;
    default: complete(irp, STATUS_NOT_SUPPORTED, 0); return STATUS_NOT_SUPPORTED;
    }
}

/* ---- dispatch ---- */

static NTSTATUS NTAPI dispatch_pnp(DEVICE_OBJECT* device, IRP* irp)
{
    struct child* child = child_of(device);
    /* Child and bus devices share these dispatch routines. The extension is read as a child just
       far enough to test is_child, which lies at offset 0 in both structs; for the bus no other
       child field may be used. */
    if (child->is_child) {
        return child_pnp(child, irp);
    }
    return bus_pnp((struct bus*)device->DeviceExtension, irp);
}

static NTSTATUS NTAPI dispatch_internal_ioctl(DEVICE_OBJECT* device, IRP* irp)
{
    struct child* child = child_of(device);
    if (child->is_child) {
        return child_internal_ioctl(child, irp);
    }
    complete(irp, STATUS_NOT_SUPPORTED, 0);
    return STATUS_NOT_SUPPORTED;
}

/* Power and system control requests. A child is the bottom of its stack, so it completes them with
   the status they came with; the bus has a device below it and passes them down. */
static NTSTATUS NTAPI dispatch_other(DEVICE_OBJECT* device, IRP* irp)
{
    struct child* child = child_of(device);
    if (child->is_child) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(((struct bus*)device->DeviceExtension)->lower, irp);
}

/* Opening and closing need no state of their own, so both succeed at once, for the bus and for the
   children. */
static NTSTATUS NTAPI dispatch_create_close(DEVICE_OBJECT* device, IRP* irp)
{
    (void)device;
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

/* Sets up the bus device and attaches it to the root device's stack, but starts no thread: that
   waits for IRP_MN_START_DEVICE in bus_pnp(). */
static NTSTATUS NTAPI add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo)
{
    DEVICE_OBJECT* device;
    struct bus* bus;
    NTSTATUS status = IoCreateDevice(driver, sizeof(struct bus), NULL, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bus = device->DeviceExtension;
    /* The zeros are meaningful: no thread, no pipe, no event, no children and no stop asked for. */
    RtlZeroMemory(bus, sizeof *bus);
    bus->device = device;
    bus->pdo = pdo;
    KeInitializeSpinLock(&bus->lock);
    KeInitializeMutex(&bus->pipe_mutex, 0);
    /* The name used for a serial child until the emulator sends one of its own. */
    RtlCopyMemory(bus->port_name, L"COM5", sizeof(L"COM5"));
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (bus->lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    /* Cleared last, once the extension and the lower device are ready for requests. */
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* Nothing is left to do here: the worker, the pipe and the event are released when the bus device
   is removed. */
static VOID NTAPI unload(DRIVER_OBJECT* driver) { (void)driver; }

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path)
{
    (void)registry_path;
    driver_object = driver;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_internal_ioctl;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_other;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_other;
    return STATUS_SUCCESS;
}
