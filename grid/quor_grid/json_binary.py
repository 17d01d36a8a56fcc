"""The binary form of the client's json values, as packet fields read from the end.

Every value ends with its type number as a signed field: 0 null, 1 string
(its bytes as a sized field before the number), 2 array (its elements, the
first nearest the count), 3 object (each member's value followed by its key,
the members in ascending key order, the last nearest the count), 4 number (a
signed field). Counts are unsigned fields before the type number.
"""

from quor_grid.packet import PacketError, Reader

# The client's readers refuse deeper nesting.
MAX_DEPTH = 512

NULL, STRING, ARRAY, OBJECT, NUMBER = range(5)


def pop(reader, depth=0):
    """Takes one value off the end of the reader: None, str, int, list or dict."""
    if depth > MAX_DEPTH:
        raise PacketError("json nesting too deep")
    kind = reader.pop_int()
    if kind == NULL:
        return None
    if kind == STRING:
        return reader.pop_str()
    if kind == NUMBER:
        return reader.pop_int()
    if kind in (ARRAY, OBJECT):
        count = reader.pop_uint()
        # Every value takes at least its type byte.
        if count > reader.remaining():
            raise PacketError("error parsing packet")
        # Plain loops: one frame per level keeps the deepest nesting clear
        # of the interpreter's recursion limit.
        if kind == ARRAY:
            items = []
            for _ in range(count):
                items.append(pop(reader, depth + 1))
            return items
        members = {}
        for _ in range(count):
            key = reader.pop_str()
            members[key] = pop(reader, depth + 1)
        return members
    raise PacketError("unknown json type %d" % kind)


def decode(data):
    """The one value that data holds; bytes before it are an error."""
    reader = Reader(data)
    value = pop(reader)
    if reader.remaining():
        raise PacketError("%d bytes before the json value" % reader.remaining())
    return value
