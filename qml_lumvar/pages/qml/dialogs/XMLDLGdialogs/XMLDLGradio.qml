import QtQuick 2.15
import QtQuick.Controls 2.15

// A radio button showing its title. The dialog's button groups make the
// choices exclusive, not the buttons' common parent.
RadioButton {
    id: radio
    property string srcTitle
    property string title
    // The group of the older controls' form of the dialog text.
    property QtObject group: null
    autoExclusive: false
    text: title
    contentItem: Text {
        text: radio.text
        font: radio.font
        textFormat: Text.StyledText
        leftPadding: radio.indicator.width + radio.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
