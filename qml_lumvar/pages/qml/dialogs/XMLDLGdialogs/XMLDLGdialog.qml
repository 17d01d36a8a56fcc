import QtQuick 2.15
import QuorLumvar 1.0

// The root of a generated dialog page. Its controls report their values
// through storeData; the page's state node then holds "eos": "results" (the
// name the answer is sent under), "data" (one {"k", "v"} member per value,
// the member named after the key with "." as "_") and "ok" (whether the
// user accepted). closeDialog tells the node's "xmldialog_done" handler,
// once, and closes the window; a dialog that goes without it (its window
// closed) tells the handler then, so that nobody waits for an answer that
// cannot come.
Rectangle {
    id: dialog
    objectName: "xmldialog"

    property string srcTitle
    property string title
    property string results: "results"
    // Dialog units to the pixels that QuorApp.pps scales further.
    property real xml2qmlFaktor: 1.5
    property bool accepted: false
    property bool closed: false
    // Starts from what the node holds (the converter's initial values).
    property var fields: null

    width: 400
    height: 300
    color: colours.window

    SystemPalette { id: colours }
    QuorState { id: dialogState }

    function writeResults() {
        if (fields === null) {
            var held = dialogState.state("eos.data")
            fields = typeof held === "object" && held !== null ? held : {}
        }
        dialogState.stateSet("eos", {"results": results, "data": fields, "ok": accepted})
    }

    function storeData(name, value) {
        if (fields === null) writeResults()
        var member = String(name).split(".").join("_")
        var copy = fields
        copy[member] = {"k": String(name), "v": String(value)}
        fields = copy
        writeResults()
    }

    function doneDialog(ok) {
        accepted = ok === true
        writeResults()
    }

    function finish() {
        if (closed) return false
        closed = true
        writeResults()
        dialogState.callHandler("xmldialog_done")
        return true
    }

    function closeDialog() {
        if (finish() && typeof Quor !== "undefined" && Quor) Quor.close()
    }

    Component.onDestruction: finish()
}
