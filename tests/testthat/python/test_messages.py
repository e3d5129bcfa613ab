"""Random messages of protobuf's test schemas, and their comparison.

  fill SCHEMA PROFILE SEED COUNT OUT    writes COUNT random messages as a
                                        deterministic length-delimited stream
  compare SCHEMA A B                    prints a line per message of B that
                                        differs from the same message of A

SCHEMA is proto3 or proto2 (TestAllTypesProto3, TestAllTypesProto2; their
modules, made by protoc --python_out, sit beside this file). PROFILE "exact"
draws from every value the wire format has, but for times: those hold to
the nanosecond within the range of nanotime and nanoduration (a 64-bit
count of nanoseconds, about 292 years either side of 1970), the widest that
R holds exactly. "held" draws only from values R holds exactly under
vantel's default options: no int32 of -2^31 (R's NA), no int64 of -2^63
(integer64's NA) or uint64 of 2^63 or more, only named enum numbers, and
times in whole microseconds within 2^32 seconds of 1970.

Strings never hold NUL in either profile: an R string cannot.

A compare line is "INDEX<TAB>bytes<TAB>FIELDS" when the messages differ only
in their bytes (they parse equal) and "INDEX<TAB>parse<TAB>FIELDS" when they
parse differently, FIELDS naming the top-level fields whose bytes differ.
"""

import math
import random
import struct
import sys

from google.protobuf import descriptor

FD = descriptor.FieldDescriptor
INT32 = (FD.TYPE_INT32, FD.TYPE_SINT32, FD.TYPE_SFIXED32)
INT64 = (FD.TYPE_INT64, FD.TYPE_SINT64, FD.TYPE_SFIXED64)
UINT32 = (FD.TYPE_UINT32, FD.TYPE_FIXED32)
UINT64 = (FD.TYPE_UINT64, FD.TYPE_FIXED64)
EDGES = [0, 1, -1, 127, 128, 2**31 - 1, -2**31, 2**32 - 1, 2**53, 2**53 + 1,
         -(2**53 + 1), 2**63 - 1, -2**63, 2**64 - 1]
FLOAT_MAX = 3.4028234663852886e38
FLOAT_EDGES = [0.0, -0.0, 0.1, -1.5, FLOAT_MAX, -FLOAT_MAX, 1.401298464324817e-45,
               1.1754943508222875e-38, math.inf, -math.inf, math.nan]
DOUBLE_EDGES = [0.0, -0.0, 0.1, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                -1.7976931348623157e308, 2.0**53 + 2, math.inf, -math.inf, math.nan]
TEXT = ["a", "b", "z", " ", "é", "ß", "日", "本", "😀", "\u2028", "\x7f", "\n", "'", "\\"]
TIMESTAMP_MIN, TIMESTAMP_MAX = -62135596800, 253402300799
DURATION_MAX = 315576000000
HELD_SECONDS = 2**32 - 1
# Seconds whose every nanosecond, either sign, is a 64-bit nanosecond count.
NANOTIME_SECONDS = (2**63 - 1) // 10**9 - 1


def schema_module(schema):
    name = "test_messages_%s_pb2" % schema
    module = __import__(name)
    return getattr(module, "TestAllTypes" + schema.capitalize())


class Filler:
    def __init__(self, rng, held):
        self.rng = rng
        self.held = held

    def chance(self, p):
        return self.rng.random() < p

    def integer(self, lo, hi):
        rng = self.rng
        if self.chance(0.3):
            edges = [e for e in EDGES if lo <= e <= hi]
            return rng.choice(edges)
        bits = rng.randint(0, 64)
        return max(lo, min(hi, rng.randint(-(2**bits), 2**bits)))

    def int_range(self, kind):
        if kind in INT32:
            return (-2**31 + (1 if self.held else 0), 2**31 - 1)
        if kind in INT64:
            return (-2**63 + (1 if self.held else 0), 2**63 - 1)
        if kind in UINT32:
            return (0, 2**32 - 1)
        return (0, 2**63 - 1 if self.held else 2**64 - 1)

    def float32(self):
        if self.chance(0.3):
            return self.rng.choice(FLOAT_EDGES)
        x = self.rng.gauss(0, 1) * 10.0 ** self.rng.randint(-40, 37)
        return struct.unpack("<f", struct.pack("<f", x))[0]

    def float64(self):
        if self.chance(0.3):
            return self.rng.choice(DOUBLE_EDGES)
        x = struct.unpack("<d", self.rng.getrandbits(64).to_bytes(8, "little"))[0]
        return 0.5 if math.isnan(x) else x

    def text(self):
        return "".join(self.rng.choice(TEXT) for _ in range(self.rng.choice([0, 1, 3, 8])))

    def raw(self):
        return bytes(self.rng.getrandbits(8) for _ in range(self.rng.choice([0, 1, 3, 8])))

    def enum(self, enum_type, open_enum):
        numbers = [v.number for v in enum_type.values]
        if open_enum and not self.held and self.chance(0.1):
            return self.rng.choice([7, -5, 2**31 - 1, -2**31])
        return self.rng.choice(numbers)

    def scalar(self, fd, open_enum):
        t = fd.type
        if t in INT32 or t in INT64 or t in UINT32 or t in UINT64:
            return self.integer(*self.int_range(t))
        if t == FD.TYPE_FLOAT:
            return self.float32()
        if t == FD.TYPE_DOUBLE:
            return self.float64()
        if t == FD.TYPE_BOOL:
            return self.chance(0.5)
        if t == FD.TYPE_STRING:
            return self.text()
        if t == FD.TYPE_BYTES:
            return self.raw()
        if t == FD.TYPE_ENUM:
            return self.enum(fd.enum_type, open_enum)
        raise ValueError("no scalar of type %d" % t)

    def seconds(self, lo, hi):
        limit = HELD_SECONDS if self.held else NANOTIME_SECONDS
        lo, hi = max(lo, -limit), min(hi, limit)
        if self.chance(0.2):
            return self.rng.choice([lo, hi, 0, -1, 1])
        return self.rng.randint(lo, hi)

    def nanos(self):
        if self.held:
            return self.rng.randint(0, 999999) * 1000
        return self.rng.choice([0, 999999999, 1, self.rng.randint(0, 999999999)])

    # Well-known types get values valid for their kind; True when handled.
    def well_known(self, msg, depth):
        name = msg.DESCRIPTOR.full_name
        if name == "google.protobuf.Timestamp":
            msg.seconds = self.seconds(TIMESTAMP_MIN, TIMESTAMP_MAX)
            msg.nanos = self.nanos()
        elif name == "google.protobuf.Duration":
            msg.seconds = self.seconds(-DURATION_MAX, DURATION_MAX)
            nanos = self.nanos()
            if msg.seconds < 0 or (msg.seconds == 0 and self.chance(0.5)):
                nanos = -nanos
            msg.nanos = nanos
        elif name == "google.protobuf.FieldMask":
            for _ in range(self.rng.randint(0, 3)):
                msg.paths.append(self.rng.choice(["a", "b_c", "d.e_f", "g.h.i"]))
        elif name == "google.protobuf.Struct":
            for _ in range(self.rng.randint(0, 3)):
                self.value(msg.fields[self.text()], depth + 1)
        elif name == "google.protobuf.Value":
            self.value(msg, depth)
        elif name == "google.protobuf.ListValue":
            for _ in range(self.rng.randint(0, 3)):
                self.value(msg.values.add(), depth + 1)
        elif name == "google.protobuf.Any":
            msg.Pack(self.any_payload(depth))
        else:
            return False
        return True

    def any_payload(self, depth):
        from google.protobuf import duration_pb2
        if self.chance(0.5):
            d = duration_pb2.Duration()
            self.well_known(d, depth + 1)
            return d
        sub = self.foreign()
        sub.c = self.integer(-2**31 + 1, 2**31 - 1)
        return sub

    def value(self, v, depth):
        kinds = ["null", "number", "string", "bool"]
        if depth < 3:
            kinds += ["struct", "list"]
        kind = self.rng.choice(kinds)
        if kind == "null":
            v.null_value = 0
        elif kind == "number":
            x = self.float64()
            v.number_value = 0.25 if math.isnan(x) or math.isinf(x) else x
        elif kind == "string":
            v.string_value = self.text()
        elif kind == "bool":
            v.bool_value = self.chance(0.5)
        elif kind == "struct":
            v.struct_value.SetInParent()
            self.well_known(v.struct_value, depth + 1)
        else:
            v.list_value.SetInParent()
            self.well_known(v.list_value, depth + 1)

    def message(self, msg, depth):
        if self.well_known(msg, depth):
            return
        desc = msg.DESCRIPTOR
        open_enum = desc.file.syntax == "proto3"
        p = 0.4 if depth == 0 else 0.25
        for oneof in desc.oneofs:
            if oneof.fields and not self.synthetic(oneof) and self.chance(0.6):
                self.field(msg, self.rng.choice(oneof.fields), depth, open_enum, single=True)
        for fd in desc.fields:
            if fd.containing_oneof is not None and not self.synthetic(fd.containing_oneof):
                continue
            if self.chance(p):
                self.field(msg, fd, depth, open_enum)
        for fd in desc.file.pool.FindAllExtensions(desc):
            if self.chance(p):
                self.field(msg, fd, depth, open_enum, extension=True)

    @staticmethod
    def synthetic(oneof):
        return len(oneof.fields) == 1 and oneof.name.startswith("_")

    @staticmethod
    def is_value(msg):
        return msg.DESCRIPTOR.full_name == "google.protobuf.Value"

    def is_message(self, fd):
        return fd.type in (FD.TYPE_MESSAGE, FD.TYPE_GROUP)

    def submessage_wanted(self, fd, depth):
        # Recursion is cut short: a message of the top type deeper down.
        if fd.message_type.name.startswith("TestAllTypes") or fd.name == "corecursive":
            return depth < 2
        return depth < 4

    def field(self, msg, fd, depth, open_enum, single=False, extension=False):
        holder = msg.Extensions if extension else None
        if fd.label == FD.LABEL_REPEATED:
            n = self.rng.choice([0, 1, 2, 4])
            if fd.message_type is not None and fd.message_type.GetOptions().map_entry:
                self.map_field(getattr(msg, fd.name), fd.message_type, n, depth, open_enum)
                return
            items = holder[fd] if extension else getattr(msg, fd.name)
            for _ in range(n):
                if self.is_message(fd):
                    if not self.submessage_wanted(fd, depth):
                        return
                    self.message(items.add(), depth + 1)
                else:
                    items.append(self.scalar(fd, open_enum))
            return
        if self.is_message(fd):
            if not self.submessage_wanted(fd, depth):
                return
            sub = holder[fd] if extension else getattr(msg, fd.name)
            sub.SetInParent()
            # Now and then present but empty; never a Value with no kind,
            # which R holds only as null (the read warns).
            if not self.chance(0.15) or self.is_value(sub):
                self.message(sub, depth + 1)
            return
        value = self.scalar(fd, open_enum)
        if extension:
            holder[fd] = value
        else:
            setattr(msg, fd.name, value)

    def map_field(self, m, entry, n, depth, open_enum):
        key_fd = entry.fields_by_name["key"]
        value_fd = entry.fields_by_name["value"]
        for _ in range(n):
            key = self.scalar(key_fd, open_enum)
            if self.is_message(value_fd):
                sub = m[key]
                if self.is_value(sub) or (not self.chance(0.15) and
                                          self.submessage_wanted(value_fd, depth)):
                    self.message(sub, depth + 1)
            else:
                m[key] = self.scalar(value_fd, open_enum)

    def foreign(self):
        return self.foreign_type()


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_delimited(path):
    data = open(path, "rb").read()
    at, out = 0, []
    while at < len(data):
        n, shift = 0, 0
        while True:
            b = data[at]
            at += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        out.append(data[at:at + n])
        at += n
    return out


def fill(schema, profile, seed, count, out):
    cls = schema_module(schema)
    module = sys.modules[cls.__module__]
    filler = Filler(random.Random(seed), profile == "held")
    foreign = "ForeignMessage" if schema == "proto3" else "ForeignMessageProto2"
    filler.foreign_type = getattr(module, foreign)
    with open(out, "wb") as f:
        for _ in range(count):
            msg = cls()
            filler.message(msg, 0)
            data = msg.SerializeToString(deterministic=True)
            f.write(varint(len(data)) + data)


def only_field(msg, keep):
    copy = type(msg)()
    copy.CopyFrom(msg)
    for fd, _ in copy.ListFields():
        if fd is keep:
            continue
        if fd.is_extension:
            del copy.Extensions[fd]
        else:
            copy.ClearField(fd.name)
    return copy.SerializeToString(deterministic=True)


def field_name(fd):
    return "[%s]" % fd.full_name if fd.is_extension else fd.name


def is_map(fd):
    return fd.message_type is not None and fd.message_type.GetOptions().map_entry


def is_plain_message(fd):
    return fd.message_type is not None and not fd.message_type.full_name.startswith("google.protobuf.")


# The paths of the fields that differ between two messages, down through
# sub-messages: singular ones both hold, repeated ones element by element
# when both hold as many ("[]" in the path), maps of messages entry by entry
# when both hold the same keys ("{}" in the path). Other fields are named
# whole.
def differences(x, y, prefix=""):
    fields = {fd: None for fd, _ in x.ListFields()}
    fields.update({fd: None for fd, _ in y.ListFields()})
    out = []
    for fd in fields:
        if only_field(x, fd) == only_field(y, fd):
            continue
        name = prefix + field_name(fd)
        get = (lambda m: m.Extensions[fd]) if fd.is_extension else (lambda m: getattr(m, fd.name))
        vx, vy = get(x), get(y)
        inner = []
        if fd.label != FD.LABEL_REPEATED:
            if is_plain_message(fd) and x.HasField(fd.name if not fd.is_extension else fd) and \
                    y.HasField(fd.name if not fd.is_extension else fd):
                inner = differences(vx, vy, name + ".")
        elif is_map(fd):
            value_fd = fd.message_type.fields_by_name["value"]
            if is_plain_message(value_fd) and set(vx.keys()) == set(vy.keys()):
                for key in vx.keys():
                    inner.extend(differences(vx[key], vy[key], name + "{}."))
        elif is_plain_message(fd) and len(vx) == len(vy):
            for a, b in zip(vx, vy):
                inner.extend(differences(a, b, name + "[]."))
        out.extend(inner or [name])
    return sorted(set(out))


def compare(schema, a, b):
    cls = schema_module(schema)
    left, right = read_delimited(a), read_delimited(b)
    if len(left) != len(right):
        print("0\tcount\t%d messages, not %d" % (len(right), len(left)))
    for i, (x, y) in enumerate(zip(left, right), start=1):
        if x == y:
            continue
        fields = differences(cls.FromString(x), cls.FromString(y))
        print("%d\t%s\t%s" % (i, "parse" if fields else "bytes", ",".join(fields)))


def main(argv):
    if argv[0] == "fill":
        fill(argv[1], argv[2], int(argv[3]), int(argv[4]), argv[5])
    elif argv[0] == "compare":
        compare(argv[1], argv[2], argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
