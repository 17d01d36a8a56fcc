import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "sysinfo_words.js" as Words

// The other computer as the session's system information shows it: its
// name, system, processors and memory, its live figures while "Live
// figures" is on, and its detailed report and program log on request.
Window {
    id: info
    objectName: "computerInfo"
    title: qsTr("Computer information")
    width: 520
    height: 420
    property var node
    property var sysinfo: ({})
    property bool live: false
    property int reportId: 0
    property bool logAsked: false

    readonly property bool compatibility: Number(sysinfo.compatibility_mode) === 1
    readonly property var simple: sysinfo.simple || ({})
    readonly property var figures: sysinfo.tracking_data || ({})
    readonly property string reportStatus: reportId > 0 && sysinfo.remote && sysinfo.remote[reportId]
                                           ? String(sysinfo.remote[reportId].status || "") : ""
    readonly property bool asking: reportId > 0 && (reportStatus === "" || reportStatus === "start")

    function refresh() { sysinfo = node.state("sysinfo") || {} }
    function call(path, argument, done) {
        node.callHandler("sysinfo." + path, argument, done || function () {}, function () {})
    }
    function setLive(on) {
        live = on
        call("tracking", on ? "enable" : "disable")
    }
    function askReport() {
        call("detailed_report", undefined, function (id) { info.reportId = Number(id) })
    }
    function cancelReport() { if (reportId > 0) call("cancel", reportId) }
    function askLog() {
        logAsked = true
        call("remote_log", undefined)
    }
    function nameText() {
        if (compatibility) {
            var legacy = sysinfo.compatibility && sysinfo.compatibility.simple ? sysinfo.compatibility.simple : {}
            return String(legacy.host || legacy.computer || legacy.name || "")
        }
        var host = String(simple.host || "")
        return simple.domain ? host + "." + String(simple.domain) : host
    }
    function systemText() {
        var os = simple.os || {}
        var version = [String(os.name || ""), String(os.version || "")].join(" ").trim()
        return version !== "" ? version : String(simple.osname || "")
    }
    function processorsText() {
        var list = simple.cpu_info || []
        if (!simple.cpu_count) return ""
        return qsTr("%1 × %2").arg(Number(simple.cpu_count)).arg(list.length ? String(list[0]) : "")
    }

    Component.onCompleted: {
        refresh()
        node.notifyAdd("sysinfo", function () { Qt.callLater(info.refresh) })
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        GridLayout {
            columns: 2
            Label { text: qsTr("Computer") }
            Label { objectName: "infoName"; text: info.nameText(); textFormat: Text.PlainText }
            Label { text: qsTr("System") }
            Label { objectName: "infoSystem"; text: info.systemText(); textFormat: Text.PlainText }
            Label { text: qsTr("Processors") }
            Label { objectName: "infoProcessors"; text: info.processorsText(); textFormat: Text.PlainText }
            Label { text: qsTr("Memory") }
            Label { objectName: "infoMemory"; text: String(info.simple.ram_total || ""); textFormat: Text.PlainText }
        }
        Switch {
            objectName: "liveFigures"
            text: qsTr("Live figures")
            enabled: !info.compatibility
            checked: info.live
            onClicked: info.setLive(!info.live)
        }
        Label {
            objectName: "notOffered"
            visible: info.compatibility
            text: qsTr("Not offered by the other computer")
        }
        GridLayout {
            columns: 2
            visible: info.live && !info.compatibility
            Label { text: qsTr("Load") }
            Label {
                objectName: "figureLoad"
                text: Words.percentText((info.figures.high || {}).cpu_usage)
            }
            Label { text: qsTr("Memory used") }
            Label {
                objectName: "figureMemory"
                text: Words.percentText((info.figures.high || {}).memory)
            }
            Label { text: qsTr("Network") }
            Label {
                objectName: "figureNetwork"
                text: Words.speedText((info.figures.high || {}).network_speed)
                textFormat: Text.PlainText
            }
            Label { text: qsTr("Power") }
            Label { objectName: "figurePower"; text: Words.powerText((info.figures.medium || {}).AC) }
            Label { text: qsTr("Displays") }
            Label {
                objectName: "figureDisplays"
                text: Words.displaysText((info.figures.low || {}).displays)
            }
            Label { text: qsTr("Volumes") }
            Label {
                objectName: "figureVolumes"
                text: Words.volumesText((info.figures.low || {}).volumes)
                textFormat: Text.PlainText
            }
        }
        RowLayout {
            Button { objectName: "detailedReport"; text: qsTr("Detailed report"); onClicked: info.askReport() }
            Label {
                objectName: "reportStatus"
                text: info.reportId > 0 ? Words.reportText(info.reportStatus) : ""
            }
            Button {
                objectName: "cancelReport"
                text: qsTr("Cancel")
                visible: info.asking
                onClicked: info.cancelReport()
            }
        }
        RowLayout {
            Button { objectName: "programLog"; text: qsTr("Program log"); onClicked: info.askLog() }
            Label { objectName: "logStatus"; text: Words.logText(info.logAsked, info.sysinfo.log) }
        }
        Item { Layout.fillHeight: true }
    }
    Shortcut { sequence: "Ctrl+L"; enabled: !info.compatibility; onActivated: info.setLive(!info.live) }
    Shortcut { sequence: "Ctrl+R"; onActivated: info.askReport() }
    Shortcut { sequence: "Ctrl+G"; onActivated: info.askLog() }
    Shortcut { sequence: "Escape"; onActivated: info.asking ? info.cancelReport() : info.close() }
}
