import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The session's recording: Record into the folder of the field, Stop
// recording where the settings allow it, and a line that says in words
// where the recording stands. The recording plug-in keeps the state and
// asks the peer; these only ask it.
ColumnLayout {
    id: recording
    objectName: "recordingControls"
    property var node
    // The file being recorded; empty while none is.
    property string file: ""
    readonly property bool recording: file !== ""
    // What the last Record came to while nothing records: "" (nothing
    // asked), "asking" (the peer is asked), "refused", "failed".
    property string phase: ""
    property string reason: ""
    // A recording of this window ended.
    property bool stopped: false
    property bool allowStop: false

    // As the plug-in reads its yes-or-no setting: a number other than 0,
    // "1" or "true".
    function readAllowStop() {
        var value = node.settingsGet("recording.allow_stop")
        allowStop = typeof value === "number" ? value !== 0 : value === true || value === "true" || value === "1"
    }
    function recordingFile() {
        var value = node.state("recording.destination")
        return typeof value === "string" ? value : ""
    }
    function setPhase(phase, reason) {
        recording.phase = phase
        recording.reason = reason
    }

    // The plug-in answers start with 1 once recording may begin (the peer
    // agreed where it is asked), else 0; only then is the file made.
    function startRecording() {
        if (recording.recording || phase === "asking" || folder.text === "") return
        var chosen = folder.text
        stopped = false
        setPhase("asking", "")
        node.callHandler("recording.start", undefined, function (allowed) {
            if (Number(allowed) !== 1) {
                setPhase("refused", "")
                return
            }
            node.callHandler("recording.destination.select", chosen, function () {
                // The file is there once the plug-in answers; without one
                // nothing records.
                recording.file = recordingFile()
                if (recording.file === "") setPhase("failed", qsTr("No recording file could be made in %1").arg(chosen))
                else setPhase("", "")
            }, function (e) { setPhase("failed", qsTr("Recording could not start: %1").arg(errorText(e))) }, true)
        }, function (e) { setPhase("failed", qsTr("Recording could not start: %1").arg(errorText(e))) }, true)
    }
    function stopRecording() {
        if (recording.recording && allowStop) node.callHandler("recording.stop", undefined, function () {}, function () {}, true)
    }
    function errorText(e) { return e && e.source !== undefined ? String(e.source) : String(e) }

    function lineText() {
        if (recording.recording) return qsTr("Recording into %1").arg(file)
        switch (phase) {
        case "asking": return qsTr("Waiting for the other side to allow recording")
        case "refused": return qsTr("Recording refused")
        case "failed": return reason
        }
        return stopped ? qsTr("Recording stopped") : ""
    }

    Component.onCompleted: {
        var destination = node.settingsGet("recording.destination")
        folder.text = typeof destination === "string" ? destination : ""
        readAllowStop()
        node.notifyAdd("recording.destination", function () {
            var now = recordingFile()
            if (now === "" && recording.recording) recording.stopped = true
            if (now !== "") setPhase("", "")
            recording.file = now
        })
        node.callbackAdd("settings.changed.recording.allow_stop", function () { recording.readAllowStop() })
    }

    RowLayout {
        TextField {
            id: folder
            objectName: "recordingFolder"
            visible: !recording.recording
            Layout.preferredWidth: 220
            placeholderText: qsTr("Folder for recordings")
            selectByMouse: true
            onAccepted: recording.startRecording()
        }
        Button {
            objectName: "recordButton"
            text: qsTr("Record")
            visible: !recording.recording
            enabled: recording.phase !== "asking" && folder.text !== ""
            onClicked: recording.startRecording()
        }
        Button {
            objectName: "stopRecordingButton"
            text: qsTr("Stop recording")
            visible: recording.recording && recording.allowStop
            onClicked: recording.stopRecording()
        }
    }
    // Under the buttons, wrapped where the path is longer than the window.
    Label {
        objectName: "recordingLine"
        text: recording.lineText()
        // It carries a path the user typed.
        textFormat: Text.PlainText
        color: Style.foreground
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        visible: text !== ""
    }
    // Beside the session window's Ctrl+Alt keys, none of a text field's.
    Shortcut { sequence: "Ctrl+Alt+R"; onActivated: recording.startRecording() }
    Shortcut { sequence: "Ctrl+Alt+P"; onActivated: recording.stopRecording() }
    Shortcut { sequence: "Ctrl+Alt+D"; onActivated: if (folder.visible) folder.forceActiveFocus() }
}
