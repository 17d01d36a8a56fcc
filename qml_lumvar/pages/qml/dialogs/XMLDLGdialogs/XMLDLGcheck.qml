import QtQuick 2.15
import QtQuick.Controls 2.15

// A check box showing its title.
CheckBox {
    id: box
    property string srcTitle
    property string title
    text: title
    contentItem: Text {
        text: box.text
        font: box.font
        textFormat: Text.StyledText
        leftPadding: box.indicator.width + box.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
