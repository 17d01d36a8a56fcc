#!/usr/bin/env python3
"""Prints COUNT generated dialog descriptions and, after each, the tree that
Python's xml.etree reads from it, in the dialog reader's JSON form.

The documents stay inside what both readers read alike: no backslash, no
"&amp;" before an entity name, no mixed content, no white space at the ends
of texts, in attribute values or inside tags but spaces, and every element with an end tag holds
text or children (xml.etree cannot tell "<a></a>" from "<a/>"). Line feeds
inside a document are printed as "\\n".

    xml_dialog_etree.py COUNT [SEED]
"""
import json
import random
import sys
import xml.etree.ElementTree as ET

ENTITIES = ["&amp;", "&quot;", "&#39;", "&apos;", "&lt;", "&gt;"]
NAMES = ["dialog", "static", "edit", "Button", "combobox", "a", "b_1", "x-y", "data"]
WORD = "abcXYZ019_.,:;!?()[]{}#%*+-=|~@$'\""


def text(rng, quote=None):
    pieces = []
    for _ in range(rng.randint(1, 6)):
        if rng.random() < 0.25:
            pieces.append(rng.choice(ENTITIES))
        else:
            pieces.append("".join(c for c in rng.choices(WORD, k=rng.randint(1, 5)) if c != quote) or "w")
    joined = ""
    for piece in pieces:
        # "&amp;" followed by an entity's name would decode twice here.
        if joined.endswith("&amp;") and (piece[0].isalpha() or piece[0] == "#"):
            joined += "x"
        joined += piece
    return joined


def element(rng, depth, out):
    name = rng.choice(NAMES)
    out.append("<" + name)
    for attribute in rng.sample(["id", "title", "style", "Result", "w"], rng.randint(0, 3)):
        quote = rng.choice("\"'")
        out.append(rng.choice([" ", "  "]) + attribute + "=" + quote + text(rng, quote) + quote)
    kind = rng.random()
    if kind < 0.3 or depth > 5:
        out.append(rng.choice(["/>", " />"]) if kind < 0.3 else ">" + text(rng) + "</" + name + ">")
        return
    if kind < 0.6:
        out.append(">" + text(rng) + "</" + name + ">")
        return
    out.append(">")
    for _ in range(rng.randint(1, 3)):
        out.append(rng.choice(["", "\n", "\n  ", " "]))
        element(rng, depth + 1, out)
    out.append(rng.choice(["", "\n"]) + "</" + name + ">")


def tree(e):
    node = {"name": e.tag, "attributes": dict(e.attrib) or None}
    children = [tree(c) for c in e]
    if children:
        node["children"] = children
        node["value"] = ""
    elif e.text is not None:
        node["value"] = e.text
    return node


def main():
    count = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 108)
    for _ in range(count):
        out = []
        element(rng, 0, out)
        document = rng.choice(["", " ", "\n"]) + "".join(out) + rng.choice(["", "\n"])
        print(document.replace("\n", "\\n"))
        print(json.dumps(tree(ET.fromstring(document)), sort_keys=True, separators=(",", ":")))


if __name__ == "__main__":
    main()
