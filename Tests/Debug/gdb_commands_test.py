# The gdb commands of Tools/gdb/korvex.py on the image's own debug
# information, with no target: the module record is handed to them as bytes,
# laid out by the image's type. The base record is the one the firmware left
# on the virtual board after a still run (gravity +1 g on Z, 21 C); the cases
# change fields of it the way other runs or other chips would.
# Run inside gdb: KX_RECORD_JSON=record.json KX_GDB_TOOLS=Tools/gdb \
#   gdb-multiarch -q -nx -batch -x gdb_commands_test.py IMAGE.elf
import json
import os
import random
import struct
import sys
import unittest

import gdb

sys.path.insert(0, os.environ["KX_GDB_TOOLS"])
import korvex  # noqa: E402  (registers the commands)

RTYPE = gdb.lookup_type(korvex.RECORD_TYPE)


def pack_format(t):
    t = t.strip_typedefs()
    if t.code == gdb.TYPE_CODE_FLT:
        return "<f"
    if t.code in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_ENUM):
        code = {1: "b", 2: "h", 4: "i"}[t.sizeof]
        return "<" + (code if t.is_signed else code.upper())
    raise TypeError("no packing for {}".format(t))


def put(data, name, value, index=None):
    field = RTYPE[name]
    offset = field.bitpos // 8
    t = field.type.strip_typedefs()
    if t.code == gdb.TYPE_CODE_ARRAY:
        element = t.target()
        offset += (index or 0) * element.sizeof
        t = element
    struct.pack_into(pack_format(t), data, offset, value)


def record_from_json(path):
    with open(path) as f:
        fields = json.load(f)
    data = bytearray(RTYPE.sizeof)
    for field in RTYPE.strip_typedefs().fields():
        value = fields[field.name]
        if field.name == "FIFO_DATA":
            raw = bytes.fromhex(value)
            offset = field.bitpos // 8
            data[offset:offset + len(raw)] = raw
        elif isinstance(value, list):
            for i, v in enumerate(value):
                put(data, field.name, v, i)
        else:
            put(data, field.name, value)
    return data


STILL = record_from_json(os.environ["KX_RECORD_JSON"])


def record(**changes):
    """The still run's record with FIELD=value or FIELD=[(index, value), ...] changed."""
    data = bytearray(STILL)
    for name, value in changes.items():
        if isinstance(value, list):
            for index, v in value:
                put(data, name, v, index)
        else:
            put(data, name, value)
    return korvex.Record(data, RTYPE)


def text(lines):
    return "\n".join(lines)


class StillRun(unittest.TestCase):
    def test_configuration(self):
        out = text(korvex.config_lines(record(), 1125))
        for expected in [
            "gyroscope      +-1000 dps (FS_1000_DPS), 32.8 LSB per dps",
            "low-pass filter on, setting 1: 152 Hz (ICM20649_GYRO_DLPF_152)",
            "accelerometer  +-4 g (FULL_SCALE_4g), 8192 LSB per g",
            "low-pass filter on, setting 1: 246 Hz (ICM20649_ACCEL_DLPF_246)",
            "temperature    on, low-pass filter 218 Hz (ICM20649_TEMP_DLPF_218)",
            "all axes on, ICM20649_LOW_NOISE",
            "FIFO           on (FIFO_ENABLE), mode snapshot (stops taking samples when full)",
            "routed in: accel, gyro, temp; serial-interface access Enable",
            "14-byte packets: 292 whole in 4096 bytes (292 kept per batch)",
            "full after 293 samples, 0.521 s at 562.5 Hz",
        ]:
            self.assertIn(expected, out)
        # The chip's rate, not the one asked for, for both sensors.
        self.assertEqual(out.count("output rate 562.5 Hz: 1125 / (1 + divider 1), 500 Hz requested"), 2, out)
        self.assertNotIn("not configured", out)

    def test_state(self):
        out = text(korvex.state_lines(record(), "stopped at 0x08000100 in main"))
        for expected in [
            "identity       WHO_AM_I 0xe1: an ICM-20649",
            "reset          DONE: the reset bit read 0 after the soft reset",
            "FIFO path      FIFO_ENABLE",
            "FIFO count     4096 bytes, 292 whole packets",
            "overflow       INT_STATUS_2 NOT_FIFO_OVERFLOW: not full",
            "latest data    FROM_FIFO",
            "core           stopped at 0x08000100 in main",
        ]:
            self.assertIn(expected, out)

    def test_batch(self):
        lines = korvex.batch_lines(record())
        self.assertEqual(lines[0], "last batch: 292 whole packets (the partial one after them is left out)")
        rows = {line.split("]")[0].strip() + "]": line.split("]")[1].split() for line in lines[2:]}
        self.assertEqual(rows["accel x [g]"], ["+0.0000"] * 3)
        self.assertEqual(rows["accel y [g]"], ["+0.0000"] * 3)
        self.assertEqual(rows["accel z [g]"], ["+1.0000"] * 3)
        for axis in "xyz":
            self.assertEqual(rows["gyro {} [dps]".format(axis)], ["+0.000"] * 3)
        self.assertEqual(rows["temp [C]"], ["21.50"] * 3)


def a5_with_a_packet_count():
    """A fill pattern everywhere but a plausible FIFO_PACKET_QTY."""
    data = bytearray([0xA5]) * RTYPE.sizeof
    put(data, "FIFO_PACKET_QTY", 292)
    return data


class Cases(unittest.TestCase):
    CONFIG = [
        # changes, text kx-config must show
        (dict(GYRO_SAMPLE_DEVIDE=4), "output rate 225 Hz: 1125 / (1 + divider 4), 500 Hz requested"),
        (dict(GYRO_SAMPLE_DEVIDE=4), "full after 293 samples, 1.302 s at 225 Hz"),
        (dict(ACCEL_SAMPLE_DEVIDE=1124, ACCEL_SAMPLE_RATE=1), "output rate 1 Hz: 1125 / (1 + divider 1124), 1 Hz requested"),
        (dict(GYRO_FCHOICEB=0), "output rate 9000 Hz: filter bypassed, the divider does not apply"),
        (dict(GYRO_FCHOICEB=0), "low-pass filter bypassed (BYPASS_DLPF_FCHOICEB_0), setting 1 unused"),
        (dict(ACCEL_FCHOICEB=0), "output rate 4500 Hz: filter bypassed"),
        (dict(GYRO_DLPF=7), "output rate 1125 Hz: filter setting 7, the divider does not apply"),
        (dict(GYRO_DLPF=7), "setting 7: 361 Hz (ICM20649_GYRO_DLPF_361)"),
        (dict(ACCEL_DLPF=0), "setting 0: no bandwidth named (0 (no enumerator))"),
        (dict(GYRO_SAMPLE_RATE=0), "no rate request taken yet"),
        (dict(GYRO_FULL_SCALE=3, PRECISE_GYRO_SF=8.2), "+-4000 dps (FS_4000_DPS), 8.2 LSB per dps"),
        (dict(ACCEL_FULL_SCALE=3, ACCEL_SCALE_FACTOR=1024), "+-30 g (FULL_SCALE_30g), 1024 LSB per g"),
        (dict(FIFO_MODE=0), "mode stream (overwrites the oldest when full)"),
        (dict(FIFO=0), "FIFO           off (FIFO_DISABLE)"),
        (dict(TEMP_TO_FIFO=0), "routed in: accel, gyro;"),
        (dict(TEMP_TO_FIFO=0), "12-byte packets: 341 whole in 4096 bytes"),
        (dict(GYRO_TO_FIFO=0, ACCEL_SAMPLE_DEVIDE=10), "8-byte packets: 512 whole in 4096 bytes"),
        (dict(GYRO_TO_FIFO=0, ACCEL_SAMPLE_DEVIDE=10), "full after 512 samples, 5.006 s at 102.273 Hz"),
        (dict(GYRO=7), "all axes off"),
        (dict(PRECISE_GYRO_SF=0.0), "(not configured yet: the scale factors are still 0)"),
    ]
    STATE = [
        (dict(WHO_AM_I=0x00), "WHO_AM_I 0x00, expected 0xe1: not an ICM-20649 (MISO held low, or no sensor)"),
        (dict(WHO_AM_I=0xFF), "WHO_AM_I 0xff, expected 0xe1: not an ICM-20649 (MISO held high, or no sensor)"),
        (dict(WHO_AM_I=0xEA), "WHO_AM_I 0xea, expected 0xe1: not an ICM-20649\n"),
        (dict(RESET=1), "reset          FAILED: the reset bit still read 1 when the last reset pass ended"),
        (dict(FIFO_OVERFLOW=1), "INT_STATUS_2 FIFO_OVERFLOW: full, a batch is taken"),
        (dict(FIFO_OVERFLOW=3), "INT_STATUS_2 0x03: other status bits, not taken as an overflow"),
        (dict(FIFO_COUNT=700), "FIFO count     700 bytes, 50 whole packets"),
        (dict(DATA_STATUS=1), "data ready     IS_Ready"),
        (dict(GET_DATA=0), "latest data    FROM_REGISTER"),
    ]

    def test_configuration(self):
        for changes, expected in self.CONFIG:
            with self.subTest(changes=changes):
                self.assertIn(expected, text(korvex.config_lines(record(**changes), 1125)))

    def test_state(self):
        for changes, expected in self.STATE:
            with self.subTest(changes=changes):
                self.assertIn(expected, text(korvex.state_lines(record(**changes))) + "\n")

    def test_batch_statistics_cover_the_whole_packets_only(self):
        lines = korvex.batch_lines(record(
            VALID_FIFO_ACCEL_X=[(0, -2.5), (291, 3.0), (292, 100.0)],
            VALID_FIFO_TEMP=[(5, 24.42)]))
        rows = {line.split("]")[0].strip() + "]": line.split("]")[1].split() for line in lines[2:]}
        self.assertEqual(rows["accel x [g]"], ["{:+.4f}".format(0.5 / 292), "-2.5000", "+3.0000"])
        self.assertEqual(rows["temp [C]"], ["{:.2f}".format((21.5 * 291 + 24.42) / 292), "21.50", "24.42"])

    def test_batch_before_any(self):
        empty = korvex.Record(bytearray(RTYPE.sizeof), RTYPE)
        self.assertEqual(korvex.batch_lines(empty),
                         ["no batch converted yet: the result arrays of ICM20649_Module are still 0"])
        self.assertIn("(not configured yet", text(korvex.config_lines(empty, 1125)))

    # Memory not written since power-on (the virtual board's --ram-fill, a
    # real chip's SRAM): every command says so instead of showing it.
    UNINITIALISED = [
        # record, reason
        (korvex.Record(random.Random(20649).randbytes(RTYPE.sizeof), RTYPE), "exceeds the 293 entries"),
        (record(FIFO_PACKET_QTY=0xA5A5), "FIFO_PACKET_QTY 42405 exceeds the 293 entries of the batch arrays"),
        (record(FIFO_PACKET_QTY=294), "FIFO_PACKET_QTY 294 exceeds the 293 entries of the batch arrays"),
        (korvex.Record(a5_with_a_packet_count(), RTYPE), "enumeration fields hold no enumerator's value"),
    ]

    def test_uninitialised_record_is_named_not_shown(self):
        for rec, reason in self.UNINITIALISED:
            for name, lines in [("kx-batch", lambda: korvex.batch_lines(rec)),
                                ("kx-config", lambda: korvex.config_lines(rec, 1125)),
                                ("kx-state", lambda: korvex.state_lines(rec, "stopped at 0x08000200 in Reset_Handler"))]:
                with self.subTest(command=name, reason=reason):
                    out = text(lines())
                    self.assertTrue(out.startswith("ICM20649_Module is not initialised yet: "), out)
                    self.assertIn(reason, out)
                    self.assertNotIn("last batch", out)
                    self.assertNotIn("gyroscope", out)
                    self.assertNotIn("identity", out)
        self.assertIn("core           stopped at 0x08000200 in Reset_Handler",
                      text(korvex.state_lines(self.UNINITIALISED[0][0], "stopped at 0x08000200 in Reset_Handler")))

    def test_a_count_as_long_as_the_arrays_is_a_batch(self):
        self.assertEqual(korvex.batch_lines(record(FIFO_PACKET_QTY=293))[0],
                         "last batch: 293 whole packets (the partial one after them is left out)")

    def test_batch_read_inside_the_conversion_says_so(self):
        self.assertIn("the core is inside " + korvex.PARTITION, text(korvex.batch_lines(record(), True)))


class Commands(unittest.TestCase):
    def run_command(self, command):
        try:
            return gdb.execute(command, to_string=True), None
        except gdb.error as e:
            return None, str(e)

    def test_every_command_is_there_with_help(self):
        out, _ = self.run_command("kx-help")
        for name in ("kx-config", "kx-state", "kx-batch", "kx-next-batch", "kx-help"):
            self.assertIn(name, out)
            help_text, error = self.run_command("help " + name)
            self.assertIsNone(error)
            self.assertGreater(len(help_text.splitlines()), 1, name)

    def test_without_a_program_each_says_how_to_connect(self):
        for name in ("kx-config", "kx-state", "kx-batch", "kx-next-batch"):
            out, error = self.run_command(name)
            self.assertIsNone(out)
            self.assertEqual(error, name + ": no program to read: connect to a gdb server first "
                             "(target extended-remote :3333; make debug or make debug-board do it)")

    def test_bad_arguments(self):
        for command, expected in [
            ("kx-next-batch 0", "usage: kx-next-batch [N], N a count of batches from 1"),
            ("kx-next-batch 00", "usage: kx-next-batch [N], N a count of batches from 1"),
            ("kx-next-batch -2", "usage: kx-next-batch [N], N a count of batches from 1"),
            ("kx-next-batch 1.5", "usage: kx-next-batch [N], N a count of batches from 1"),
            ("kx-next-batch two", "usage: kx-next-batch [N], N a count of batches from 1"),
            ("kx-batch 3", "kx-batch takes no argument"),
        ]:
            self.assertEqual(self.run_command(command)[1], expected)

    def test_the_driver_rate_base_is_read_from_the_image(self):
        self.assertEqual(korvex.rate_base("test"), 1125)


result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(
    unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
gdb.execute("quit {}".format(0 if result.wasSuccessful() else 1))
