"""Where the firmware keeps what the monitor reads, from the image's DWARF.

Every address, offset, size, element count and enumerator name comes from
the debug information of the image that runs on the board: nothing here
knows the record's layout by hand.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field

from elftools.elf.elffile import ELFFile

RECORD = "ICM20649_Module"
TICK = "uwTick"  # the HAL's millisecond count, incremented by SysTick


class LayoutError(Exception):
    pass


@dataclass
class Field:
    name: str
    offset: int
    size: int       # of one element
    kind: str       # "u", "i", "f" or "enum"
    count: int = 1  # elements, 1 for a scalar
    enumerators: dict[int, str] = field(default_factory=dict)

    def value(self, data: bytes, index: int = 0):
        at = self.offset + index * self.size
        raw = data[at:at + self.size]
        if self.kind == "f":
            return struct.unpack("<f", raw)[0]
        return int.from_bytes(raw, "little", signed=self.kind == "i")

    def values(self, data: bytes) -> list:
        if self.kind == "f" and self.size == 4:
            return list(struct.unpack_from(f"<{self.count}f", data, self.offset))
        return [self.value(data, i) for i in range(self.count)]

    def name_of(self, value: int) -> str:
        return self.enumerators.get(value, str(value))

    def value_of(self, enumerator: str) -> int:
        for v, n in self.enumerators.items():
            if n == enumerator:
                return v
        raise LayoutError(f"{self.name} has no enumerator {enumerator}")


@dataclass
class Variable:
    name: str
    address: int
    size: int
    fields: dict[str, Field]

    def __getitem__(self, name: str) -> Field:
        try:
            return self.fields[name]
        except KeyError:
            raise LayoutError(f"{self.name} has no field {name} in this image") from None


def _attr(die, name):
    a = die.attributes.get(name)
    return a.value if a is not None else None


def _name(die):
    n = _attr(die, "DW_AT_name")
    return n.decode() if isinstance(n, bytes) else n


def _strip(die):
    """The type behind typedefs and qualifiers."""
    while die.tag in ("DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type"):
        die = die.get_DIE_from_attribute("DW_AT_type")
    return die


def _scalar(die) -> tuple[int, str, dict[int, str]]:
    die = _strip(die)
    size = _attr(die, "DW_AT_byte_size")
    if die.tag == "DW_TAG_enumeration_type":
        names = {}
        for e in die.iter_children():
            if e.tag == "DW_TAG_enumerator":
                names[_attr(e, "DW_AT_const_value")] = _name(e)
        return size, "enum", names
    if die.tag == "DW_TAG_base_type":
        enc = _attr(die, "DW_AT_encoding")
        # DW_ATE_float 4, signed 5, signed_char 6, unsigned 7, unsigned_char 8, boolean 2
        kind = {4: "f", 5: "i", 6: "i"}.get(enc, "u")
        return size, kind, {}
    raise LayoutError(f"unexpected field type {die.tag}")


def _fields(struct_die) -> dict[str, Field]:
    out = {}
    for m in struct_die.iter_children():
        if m.tag != "DW_TAG_member":
            continue
        t = _strip(m.get_DIE_from_attribute("DW_AT_type"))
        count = 1
        if t.tag == "DW_TAG_array_type":
            sub = next(c for c in t.iter_children() if c.tag == "DW_TAG_subrange_type")
            count = _attr(sub, "DW_AT_count")
            if count is None:
                count = _attr(sub, "DW_AT_upper_bound") + 1
            t = t.get_DIE_from_attribute("DW_AT_type")
        size, kind, names = _scalar(t)
        out[_name(m)] = Field(_name(m), _attr(m, "DW_AT_data_member_location"), size, kind, count, names)
    return out


def _location(die):
    loc = _attr(die, "DW_AT_location")
    # DW_OP_addr (0x03) followed by a 4-byte address
    if isinstance(loc, list) and len(loc) == 5 and loc[0] == 0x03:
        return int.from_bytes(bytes(loc[1:]), "little")
    return None


def _walk(die):
    for child in die.iter_children():
        if child.tag == "DW_TAG_variable":
            yield child
        elif child.tag == "DW_TAG_namespace":
            yield from _walk(child)


def load(image: str, names=(RECORD, TICK)) -> dict[str, Variable]:
    """The variables `names` of the image: address, size, and a struct's fields."""
    found: dict[str, Variable] = {}
    with open(image, "rb") as f:
        elf = ELFFile(f)
        if not elf.has_dwarf_info():
            raise LayoutError(f"{image} has no debug information (build it with -g)")
        dwarf = elf.get_dwarf_info()
        for cu in dwarf.iter_CUs():
            for v in _walk(cu.get_top_DIE()):
                address = _location(v)
                if address is None:
                    continue
                decl = v
                if "DW_AT_specification" in v.attributes:
                    decl = v.get_DIE_from_attribute("DW_AT_specification")
                name = _name(decl)
                if name not in names or name in found:
                    continue
                t = _strip(decl.get_DIE_from_attribute("DW_AT_type") if "DW_AT_type" in decl.attributes
                           else v.get_DIE_from_attribute("DW_AT_type"))
                size = _attr(t, "DW_AT_byte_size")
                fields = _fields(t) if t.tag == "DW_TAG_structure_type" else {}
                found[name] = Variable(name, address, size, fields)
    missing = [n for n in names if n not in found]
    if missing:
        raise LayoutError(f"{image} has no {', '.join(missing)} in its debug information")
    return found
