import QtQuick 2.15
import QtQuick.Controls 2.15

// A static text; align is "left", "center" or "right".
Label {
    property string srcTitle
    property string title
    property string align: "left"
    text: title
    textFormat: Text.StyledText
    wrapMode: Text.WordWrap
    horizontalAlignment: align === "right" ? Text.AlignRight : align === "center" ? Text.AlignHCenter : Text.AlignLeft
}
