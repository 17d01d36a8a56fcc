"""The MUXV2 request the client sends and the answer the grid gives."""

import base64
import hashlib

from .packet import pack_map
from .pki import key_id

MAX_REQUEST_HEADER = 64 * 1024


class RequestError(Exception):
    pass


def split_request(buffer):
    """Returns (header text, bytes after it) once the empty line arrived, else None."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        if len(buffer) > MAX_REQUEST_HEADER:
            raise RequestError("request header longer than %d bytes" % MAX_REQUEST_HEADER)
        return None
    if end + 4 > MAX_REQUEST_HEADER:
        raise RequestError("request header longer than %d bytes" % MAX_REQUEST_HEADER)
    return bytes(buffer[:end]).decode("latin-1"), bytes(buffer[end + 4:])


def parse_request(text):
    lines = text.split("\r\n")
    words = lines[0].split(" ")
    headers = []
    bad_lines = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name.strip():
            bad_lines.append(line)
            continue
        headers.append([name.strip(), value.strip()])
    return {"request_line": lines[0], "words": words, "headers": headers, "bad_lines": bad_lines}


def header_value(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


class Offer:
    """Resolves the scenario's certificate references into the texts the grid sends."""

    def __init__(self, pki):
        self._pki = pki

    def cert(self, ref):
        if ref is None:
            return None
        if isinstance(ref, dict):
            return ref["text"]
        return self._pki.cert_text(ref)

    def value(self, ref):
        if isinstance(ref, dict):
            if "cert" in ref:
                return self._pki.cert_text(ref["cert"])
            if "key" in ref:
                return self._pki.key_text(ref["key"])
            return ref["text"]
        return ref

    def connection_keys(self, wanted):
        keys = {name: self.value(ref) for name, ref in wanted.items()}
        if "key_hash" not in keys:
            keys["key_hash"] = hashlib.sha256(pack_map(keys)).hexdigest()[:32]
        return keys

    def signature(self, wanted, latest_text):
        label = wanted.get("label", wanted["signer"])
        label_id = label["id"] if isinstance(label, dict) else key_id(self._pki.cert_text(label))
        signed = self.cert(wanted["over"]) if "over" in wanted else latest_text
        value = bytearray(self._pki.sign_digest(wanted["signer"], signed))
        if wanted.get("corrupt"):
            value[len(value) // 2] ^= 0x01
        if "length" in wanted:
            value = value[:wanted["length"]].ljust(wanted["length"], b"\0")
        return "key_cs_latestsig_" + label_id, bytes(value)

    def connection_data(self, settings, strict):
        data = {"grid_id": settings["grid_id"], "grid_name": settings["grid_name"],
                "cp_protocol": settings["cp_protocol"]}
        if not strict or settings["offer_in_strict"]:
            offer = settings["offer"]
            v1 = self.cert(offer.get("key_cs"))
            latest = self.cert(offer.get("key_cs_latest"))
            if v1 is not None:
                data["key_cs"] = v1
            if latest is not None:
                data["key_cs_latest"] = latest
            for wanted in offer.get("signatures", []):
                name, value = self.signature(wanted, latest or "")
                data[name] = value
        data.update(settings["connection_data_extra"])
        return data


def connection_data_header(settings, data):
    if "connection_data_raw" in settings:
        return settings["connection_data_raw"]
    if "connection_data_hex" in settings:
        return base64.b64encode(bytes.fromhex(settings["connection_data_hex"])).decode("ascii")
    if not settings["connection_data"]:
        return None
    return base64.b64encode(pack_map(data)).decode("ascii")


def extra_headers(settings, substitutions):
    headers = settings["headers"]
    pairs = list(headers.items()) if isinstance(headers, dict) else headers
    result = []
    for pair in pairs:
        name, value = pair
        for placeholder, text in substitutions.items():
            value = value.replace("{" + placeholder + "}", text)
        result.append((name, value))
    return result


GEO_PUBLIC_IP = "198.51.100.%d"


def redirect_headers(redirect, substitutions):
    """The answer headers of a scripted redirect.

    "service": Service-Address, Service-Ports (the grid's port unless given)
    and Service-Here (0 unless given). "geo": Public-Ip (a documentation
    address that changes with every connection, so the client always sees a
    new one) and Georeconnect, plus Address-Reconnect when an address is
    named. "address": Address-Reconnect and its reason alone.
    """
    if not redirect:
        return []
    if redirect["kind"] == "service":
        ports = redirect.get("ports", "{port}")
        for placeholder, text in substitutions.items():
            ports = ports.replace("{" + placeholder + "}", text)
        return [("Service-Address", redirect["address"]), ("Service-Ports", ports),
                ("Service-Here", str(redirect.get("here", 0)))]
    headers = []
    if redirect["kind"] == "geo":
        public_ip = redirect.get("public_ip") or GEO_PUBLIC_IP % (int(substitutions.get("conn", "0")) % 254 + 1)
        headers = [("Public-Ip", public_ip), ("Georeconnect", "1")]
    if "address" in redirect:
        headers.append(("Address-Reconnect", redirect["address"]))
        headers.append(("Address-Reconnect-Reason", redirect.get("reason", "closer server")))
    return headers


def service_address_headers(service_addresses, requested, substitutions):
    """The service address announced for the service the request named.

    A request names its service in "Connection-Service"; the grid answers
    Service-Address, Service-Ports (the grid's port unless given) and
    Service-Here (0 unless given) from the entry of that service, and
    nothing for a service it has no entry for.
    """
    entry = service_addresses.get(requested) if requested is not None else None
    if entry is None:
        return []
    return redirect_headers(dict(entry, kind="service"), substitutions)


def build_response(settings, connection_data_value, substitutions, requested_service=None):
    if "status_line" in settings:
        lines = [settings["status_line"]]
    else:
        lines = ["HTTP/1.0 %d %s" % (settings["status"], settings["reason"])]
    if settings["protocol"] is not None:
        lines.append("Protocol: " + settings["protocol"])
    if settings["server"] is not None:
        lines.append("Server: " + settings["server"])
    if connection_data_value is not None:
        lines.append("Connection-Data: " + connection_data_value)
    lines.extend("%s: %s" % pair for pair in extra_headers(settings, substitutions))
    lines.extend("%s: %s" % pair for pair in redirect_headers(settings.get("redirect"), substitutions))
    lines.extend("%s: %s" % pair for pair in service_address_headers(settings["service_addresses"],
                                                                       requested_service, substitutions))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
