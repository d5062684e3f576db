# gdb commands that read the firmware's module record, ICM20649_Module, the
# way a user wants to see it: the sensor's configuration, the acquisition
# state and the last FIFO batch, and a command that runs to the next batch.
#
# Load it with the image:  gdb-multiarch IMAGE.elf -x Tools/gdb/korvex.py
# Everything comes from the image's debug information and the target's
# memory: field offsets, enumerator names, the driver's rate base. So the
# commands work the same on the virtual board's gdb server and on a real
# board behind OpenOCD. `kx-help` lists them.

import math
import re

import gdb

RECORD = "ICM20649_Module"
RECORD_TYPE = "Korvex_ICM20649"
# The driver's conversion of one batch: when it returns, the seven arrays
# hold the new batch.
PARTITION = "KX_ICM20649_FIFO_Data_Partition_ACCEL_GYRO_XYZ_TEMP"
# The driver's output-rate base: the chip runs at base / (1 + divider).
RATE_BASE = "'(anonymous namespace)::kRateBaseHz'"

# The chip's identity byte (bank 0, WHO_AM_I).
WHO_AM_I_ICM20649 = 0xE1
# Output rates of the chip with a low-pass filter bypassed, where the divider
# does not apply. (At filter settings 0 and 7 the gyroscope runs at the base
# rate itself.)
GYRO_BYPASS_HZ = 9000
ACCEL_BYPASS_HZ = 4500
# Bytes of one FIFO sample per source routed into the FIFO.
PACKET_BYTES = {"ACCEL_TO_FIFO": 6, "GYRO_TO_FIFO": 6, "TEMP_TO_FIFO": 2}

BATCH_ROWS = (
    # label, array, unit, format
    ("accel x", "VALID_FIFO_ACCEL_X", "g", "{:+.4f}"),
    ("accel y", "VALID_FIFO_ACCEL_Y", "g", "{:+.4f}"),
    ("accel z", "VALID_FIFO_ACCEL_Z", "g", "{:+.4f}"),
    ("gyro x", "VALID_FIFO_GYRO_X", "dps", "{:+.3f}"),
    ("gyro y", "VALID_FIFO_GYRO_Y", "dps", "{:+.3f}"),
    ("gyro z", "VALID_FIFO_GYRO_Z", "dps", "{:+.3f}"),
    ("temp", "VALID_FIFO_TEMP", "C", "{:.2f}"),
)


class Record:
    """One snapshot of the module record: its bytes seen through the image's
    type, so every field is read by name and every enumeration by its
    enumerators."""

    def __init__(self, data, rtype):
        self.value = gdb.Value(bytes(data), rtype)

    def int(self, name):
        return int(self.value[name])

    def float(self, name):
        return float(self.value[name])

    def enum(self, name):
        """The field's enumerator name, or None for a value without one."""
        value = self.int(name)
        for e in self.value[name].type.strip_typedefs().fields():
            if e.enumval == value:
                return e.name
        return None

    def shown(self, name):
        """An enumeration field as NAME, or as its number when no enumerator has it."""
        e = self.enum(name)
        return e if e is not None else "{} (no enumerator)".format(self.int(name))

    def length(self, name):
        low, high = self.value[name].type.strip_typedefs().range()
        return high - low + 1

    def floats(self, name, count):
        array = self.value[name]
        return [float(array[i]) for i in range(count)]

    def enum_fields(self):
        return [f.name for f in self.value.type.strip_typedefs().fields()
                if f.type.strip_typedefs().code == gdb.TYPE_CODE_ENUM]

    def beyond_enumerators(self, name):
        """Whether the field holds a value above its highest enumerator (or
        below its lowest and 0, which the start-up code's clearing leaves)."""
        values = [e.enumval for e in self.value[name].type.strip_typedefs().fields()]
        return not min(values + [0]) <= self.int(name) <= max(values)


def not_initialised(rec):
    """Why the record is plainly not written yet (RAM as it came up, before
    the start-up code cleared it), or None. One field beyond its enumerators
    can be a raw register copy (FIFO_OVERFLOW keeps all of INT_STATUS_2);
    most of them at once cannot."""
    packets, length = rec.int("FIFO_PACKET_QTY"), rec.length("VALID_FIFO_TEMP")
    if packets > length:
        return "FIFO_PACKET_QTY {} exceeds the {} entries of the batch arrays".format(packets, length)
    fields = rec.enum_fields()
    beyond = [f for f in fields if rec.beyond_enumerators(f)]
    if 2 * len(beyond) > len(fields):
        return "{} of its {} enumeration fields hold no enumerator's value".format(len(beyond), len(fields))
    return None


def not_initialised_lines(reason):
    return [RECORD + " is not initialised yet: " + reason,
            "  (the memory holds what it came up with; run past the start-up code, to main)"]


def number_in(name, pattern):
    """The number an enumerator's name carries (a bandwidth, a range), or None."""
    m = re.search(pattern, name or "")
    return int(m.group(1)) if m else None


def hz(value):
    return "{:g} Hz".format(value)


def filter_text(rec, prefix):
    """Low-pass filter of the gyroscope (GYRO) or accelerometer (ACCEL)."""
    setting = rec.int(prefix + "_DLPF")
    name = rec.enum(prefix + "_DLPF")
    bandwidth = number_in(name, r"_(\d+)$")
    band = "{} Hz".format(bandwidth) if bandwidth is not None else "no bandwidth named"
    if rec.enum(prefix + "_FCHOICEB") != "ENABLE_DLPF_FCHOICEB_1":
        return "low-pass filter bypassed ({}), setting {} unused".format(rec.shown(prefix + "_FCHOICEB"), setting)
    return "low-pass filter on, setting {}: {} ({})".format(setting, band, rec.shown(prefix + "_DLPF"))


def output_rate(rec, prefix, base):
    """(rate in Hz, explanation) the chip runs the gyroscope (GYRO) or the
    accelerometer (ACCEL) at."""
    divider = rec.int(prefix + "_SAMPLE_DEVIDE")
    requested = rec.int(prefix + "_SAMPLE_RATE")
    asked = "{} Hz requested".format(requested) if requested else "no rate request taken yet"
    if rec.enum(prefix + "_FCHOICEB") != "ENABLE_DLPF_FCHOICEB_1":
        bypass = GYRO_BYPASS_HZ if prefix == "GYRO" else ACCEL_BYPASS_HZ
        return bypass, "{}: filter bypassed, the divider does not apply ({})".format(hz(bypass), asked)
    setting = rec.int(prefix + "_DLPF")
    if prefix == "GYRO" and setting in (0, 7):
        return base, "{}: filter setting {}, the divider does not apply ({})".format(hz(base), setting, asked)
    rate = base / (1 + divider)
    return rate, "{}: {} / (1 + divider {}), {}".format(hz(rate), base, divider, asked)


def axes_text(rec, name):
    e = rec.enum(name)
    if e == "SENSOR_ENABLE":
        return "all axes on"
    if e == "SENSOR_DISABLE":
        return "all axes off"
    return "axis-disable bits {:#05b}".format(rec.int(name))


def packet_bytes(rec):
    return sum(n for field, n in PACKET_BYTES.items() if rec.enum(field) == "Enable")


def config_lines(rec, base):
    reason = not_initialised(rec)
    if reason:
        return not_initialised_lines(reason)
    gyro_range = number_in(rec.enum("GYRO_FULL_SCALE"), r"^FS_(\d+)_DPS$")
    accel_range = number_in(rec.enum("ACCEL_FULL_SCALE"), r"^FULL_SCALE_(\d+)g$")
    gyro_rate, gyro_rate_text = output_rate(rec, "GYRO", base)
    accel_rate, accel_rate_text = output_rate(rec, "ACCEL", base)
    # The gyroscope paces the FIFO's samples when it feeds it.
    fifo_rate = gyro_rate if rec.enum("GYRO_TO_FIFO") == "Enable" else accel_rate
    lines = [RECORD + " configuration, as the firmware wrote it to the chip"]
    if rec.float("PRECISE_GYRO_SF") == 0 or rec.int("ACCEL_SCALE_FACTOR") == 0:
        lines.append("  (not configured yet: the scale factors are still 0)")
    lines += [
        "  gyroscope      {} ({}), {:g} LSB per dps".format(
            "+-{} dps".format(gyro_range) if gyro_range else "range ?", rec.shown("GYRO_FULL_SCALE"),
            rec.float("PRECISE_GYRO_SF")),
        "                 " + filter_text(rec, "GYRO"),
        "                 output rate " + gyro_rate_text,
        "                 {}, {}, averaging {}".format(
            axes_text(rec, "GYRO"), rec.shown("GYRO_POWER_MODE"), rec.shown("GYRO_AVERAGING_FILTER")),
        "  accelerometer  {} ({}), {} LSB per g".format(
            "+-{} g".format(accel_range) if accel_range else "range ?", rec.shown("ACCEL_FULL_SCALE"),
            rec.int("ACCEL_SCALE_FACTOR")),
        "                 " + filter_text(rec, "ACCEL"),
        "                 output rate " + accel_rate_text,
        "                 {}, {}, averaging {}".format(
            axes_text(rec, "ACCEL"), rec.shown("ACCEL_POWER_MODE"), rec.shown("ACCEL_AVERAGING_FILTER")),
    ]
    temp_band = number_in(rec.enum("TEMP_DLPF"), r"_(\d+)$")
    lines.append("  temperature    {}, low-pass filter {} ({})".format(
        "on" if rec.enum("TEMPERATURE") == "Enable" else "off",
        "{} Hz".format(temp_band) if temp_band is not None else "?", rec.shown("TEMP_DLPF")))
    lines.append("  chip           {}, clock {}, DMP {}, interface {}".format(
        rec.shown("IS_ICM20649_SLEEP"), rec.shown("CLOCK_SOURCE"), rec.shown("DMP"), rec.shown("INTERFACE")))

    fifo_on = rec.enum("FIFO") == "FIFO_ENABLE"
    mode = rec.enum("FIFO_MODE")
    mode_text = {"STOP_ON_FULL_FIFO_SNAPSHOT": "snapshot (stops taking samples when full)",
                 "STREAM_TO_FIFO": "stream (overwrites the oldest when full)"}.get(mode, rec.shown("FIFO_MODE"))
    lines.append("  FIFO           {} ({}), mode {}".format("on" if fifo_on else "off", rec.shown("FIFO"), mode_text))
    routed = [f.split("_")[0].lower() for f in PACKET_BYTES if rec.enum(f) == "Enable"]
    lines.append("                 routed in: {}; serial-interface access {}".format(
        ", ".join(routed) if routed else "nothing", rec.shown("INTERFACE_ACCESS_FIFO")))
    size = rec.length("FIFO_DATA")
    packet = packet_bytes(rec)
    if fifo_on and packet:
        to_fill = math.ceil(size / packet)
        line = "                 {}-byte packets: {} whole in {} bytes ({} kept per batch)".format(
            packet, size // packet, size, rec.int("FIFO_PACKET_QTY"))
        lines.append(line)
        lines.append("                 full after {} samples, {:.3f} s at {}".format(
            to_fill, to_fill / fifo_rate, hz(fifo_rate)))
    return lines


def state_lines(rec, where=None):
    reason = not_initialised(rec)
    if reason:
        return not_initialised_lines(reason) + (["  core           " + where] if where else [])
    who = rec.int("WHO_AM_I")
    if who == WHO_AM_I_ICM20649:
        identity = "WHO_AM_I {:#04x}: an ICM-20649".format(who)
    else:
        hint = {0x00: " (MISO held low, or no sensor)", 0xFF: " (MISO held high, or no sensor)"}.get(who, "")
        identity = "WHO_AM_I {:#04x}, expected {:#04x}: not an ICM-20649{}".format(who, WHO_AM_I_ICM20649, hint)
    reset = {"DONE": "DONE: the reset bit read 0 after the soft reset",
             "FAILED": "FAILED: the reset bit still read 1 when the last reset pass ended"}.get(
                 rec.enum("RESET"), rec.shown("RESET"))
    count = rec.int("FIFO_COUNT")
    overflow = rec.int("FIFO_OVERFLOW")
    overflow_text = {0: "NOT_FIFO_OVERFLOW: not full", 1: "FIFO_OVERFLOW: full, a batch is taken"}.get(
        overflow, "{:#04x}: other status bits, not taken as an overflow".format(overflow))
    packet = packet_bytes(rec)
    lines = [
        RECORD + " acquisition state (the last reads of the chip)",
        "  identity       " + identity,
        "  reset          " + reset,
        "  FIFO path      " + rec.shown("FIFO"),
        "  data ready     " + rec.shown("DATA_STATUS"),
        "  FIFO count     {} bytes{}".format(count, ", {} whole packets".format(count // packet) if packet else ""),
        "  overflow       INT_STATUS_2 " + overflow_text,
        "  latest data    " + rec.shown("GET_DATA"),
    ]
    if where:
        lines.append("  core           " + where)
    return lines


def batch_lines(rec, inside_conversion=False):
    reason = not_initialised(rec)
    if reason:
        return not_initialised_lines(reason)
    length = rec.length("VALID_FIFO_TEMP")
    packets = min(rec.int("FIFO_PACKET_QTY") or length - 1, length)
    temps = rec.floats("VALID_FIFO_TEMP", packets)
    if not any(temps):
        return ["no batch converted yet: the result arrays of " + RECORD + " are still 0"]
    lines = ["last batch: {} whole packets (the partial one after them is left out)".format(packets)]
    if inside_conversion:
        lines.append("  the core is inside " + PARTITION + ": part of this batch, part of the one before")
    lines.append("  {:<13} {:>10} {:>10} {:>10}".format("", "mean", "min", "max"))
    for label, array, unit, fmt in BATCH_ROWS:
        values = temps if array == "VALID_FIFO_TEMP" else rec.floats(array, packets)
        mean = math.fsum(values) / len(values)
        lines.append("  {:<13} {:>10} {:>10} {:>10}".format(
            "{} [{}]".format(label, unit), fmt.format(mean), fmt.format(min(values)), fmt.format(max(values))))
    return lines


# ---------------------------------------------------------------------------
# The target side: a live program, the record's memory, where the core is.
# ---------------------------------------------------------------------------
def require_stopped_program(command):
    thread = gdb.selected_thread()
    if thread is None:
        raise gdb.GdbError(
            "{}: no program to read: connect to a gdb server first "
            "(target extended-remote :3333; make debug or make debug-board do it)".format(command))
    if thread.is_running():
        raise gdb.GdbError("{}: the core is running: interrupt it first".format(command))


def read_record(command):
    require_stopped_program(command)
    symbol = gdb.lookup_global_symbol(RECORD)
    try:
        rtype = gdb.lookup_type(RECORD_TYPE)
    except gdb.error:
        rtype = None
    if symbol is None or rtype is None or rtype.strip_typedefs().code != gdb.TYPE_CODE_STRUCT:
        raise gdb.GdbError("{}: the image has no debug information for {} (build it with -g)".format(command, RECORD))
    address = int(symbol.value().address)
    try:
        data = gdb.selected_inferior().read_memory(address, rtype.sizeof)
    except gdb.MemoryError as e:
        raise gdb.GdbError("{}: cannot read {} at {:#010x}: {}".format(command, RECORD, address, e))
    return Record(data, rtype)


def rate_base(command):
    try:
        return int(gdb.parse_and_eval(RATE_BASE))
    except gdb.error:
        raise gdb.GdbError("{}: the image does not name the driver's rate base {}".format(command, RATE_BASE))


def selected_frame():
    try:
        return gdb.selected_frame()
    except gdb.error:
        return None


def in_conversion():
    """Whether the core is halted inside the batch conversion."""
    frame = selected_frame()
    entry = gdb.lookup_global_symbol(PARTITION)
    function = frame.function() if frame is not None else None
    return (function is not None and entry is not None
            and int(function.value().address) == int(entry.value().address))


def where_text():
    frame = selected_frame()
    if frame is None:
        return None
    return "stopped at {:#010x} in {}".format(frame.pc(), frame.name() or "code without a symbol")


def print_lines(lines):
    gdb.write("\n".join(lines) + "\n")


class KxCommand(gdb.Command):
    def __init__(self, name):
        super().__init__(name, gdb.COMMAND_DATA)
        self.name = name

    def no_argument(self, arg):
        if arg.strip():
            raise gdb.GdbError("{} takes no argument".format(self.name))


class KxConfig(KxCommand):
    """Show the sensor's configuration from ICM20649_Module: full scales and
sensitivities, the output rates the chip runs at (from the dividers), the
low-pass filters, power and the FIFO mode and what is routed into it.
The record mirrors what the firmware wrote; it never reads settings back,
and a field the firmware never wrote reads 0, which need not be the chip's
own value (the averaging filters are such fields)."""

    def __init__(self):
        super().__init__("kx-config")

    def invoke(self, arg, from_tty):
        self.no_argument(arg)
        rec = read_record(self.name)
        print_lines(config_lines(rec, rate_base(self.name)))


class KxState(KxCommand):
    """Show the acquisition state from ICM20649_Module: the identity byte
against the ICM-20649's 0xE1, the soft reset's outcome, the FIFO path,
the last data-ready, FIFO count and overflow reads, and where the core is."""

    def __init__(self):
        super().__init__("kx-state")

    def invoke(self, arg, from_tty):
        self.no_argument(arg)
        rec = read_record(self.name)
        print_lines(state_lines(rec, where_text()))


class KxBatch(KxCommand):
    """Show the last FIFO batch of ICM20649_Module in short: the whole
packets, and the mean, minimum and maximum of each axis and of the
temperature."""

    def __init__(self):
        super().__init__("kx-batch")

    def invoke(self, arg, from_tty):
        self.no_argument(arg)
        rec = read_record(self.name)
        print_lines(batch_lines(rec, in_conversion()))


class KxNextBatch(KxCommand):
    """Run to the end of the next converted FIFO batch and show it.
Usage: kx-next-batch [N]   (N batches on, default 1)
A temporary breakpoint on the conversion, then `finish`: the core stops
right after the seven arrays were written, before the FIFO is reset."""

    def __init__(self):
        super().__init__("kx-next-batch")

    def invoke(self, arg, from_tty):
        try:
            count = int(arg) if arg.strip() else 1
        except ValueError:
            count = 0
        if count < 1:
            raise gdb.GdbError("usage: kx-next-batch [N], N a count of batches from 1")
        require_stopped_program(self.name)
        if gdb.lookup_global_symbol(PARTITION) is None:
            raise gdb.GdbError("{}: the image has no function {}".format(self.name, PARTITION))
        for _ in range(count):
            self.run_to_batch_end()
        rec = read_record(self.name)
        if not all(rec.enum(f) == "Enable" for f in ("TEMP_TO_FIFO", "ACCEL_TO_FIFO", "GYRO_TO_FIFO")):
            gdb.write("the conversion returned without converting: not every source is routed into the FIFO\n")
        print_lines(batch_lines(rec))

    def run_to_batch_end(self):
        # At the entry itself: one location, and `finish` finds the return
        # address in LR there.
        entry = gdb.Breakpoint("*" + PARTITION, internal=True, temporary=True)
        try:
            gdb.execute("continue", to_string=True)
        finally:
            hit = not entry.is_valid()  # a temporary breakpoint goes when it is hit
            if not hit:
                entry.delete()
        if gdb.selected_thread() is None:
            raise gdb.GdbError("{}: the program ended before the next batch".format(self.name))
        if not hit or not in_conversion():
            raise gdb.GdbError("{}: stopped before the next batch ({})".format(self.name, where_text()))
        gdb.execute("finish", to_string=True)
        if in_conversion():
            raise gdb.GdbError("{}: stopped inside the conversion ({})".format(self.name, where_text()))


class KxHelp(KxCommand):
    """List the commands for the Korvex ICM-20649 firmware.
They read ICM20649_Module from the target's memory while the core is halted,
on the virtual board (make debug) and on a real board (make debug-board)."""

    def __init__(self):
        super().__init__("kx-help")

    def invoke(self, arg, from_tty):
        self.no_argument(arg)
        print_lines([
            "Commands for the Korvex ICM-20649 firmware (they read " + RECORD + "):",
            "  kx-config          full scales, output rates the chip runs at, filters, FIFO mode",
            "  kx-state           identity (0xE1), reset status, FIFO count and overflow, where the core is",
            "  kx-batch           the last batch: packets, mean, min and max per axis, temperature",
            "  kx-next-batch [N]  run to the end of the next (N-th) converted batch and show it",
            "  kx-help            this list; 'help kx-config' and so on say more",
        ])


for command in (KxConfig, KxState, KxBatch, KxNextBatch, KxHelp):
    command()
