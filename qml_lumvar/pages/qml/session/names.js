.pragma library

// What a file name shows of itself. Controls, and the marks that turn the
// direction of what follows (a name's ".exe" shown as ".txt"), never show
// as themselves: a name with one is not what it looks like.
var hiddenCharacters = "[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]";

function hasHidden(text) {
    return new RegExp(hiddenCharacters).test(String(text));
}

// The name with each hidden character as a replacement mark.
function shown(text) {
    return String(text).replace(new RegExp(hiddenCharacters, "g"), "\ufffd");
}

// The last name of a path.
function lastName(path) {
    var text = String(path);
    return text.substring(text.lastIndexOf("/") + 1);
}

// A text that the plug-in escaped for marked-up text, as it was.
function unescaped(text) {
    return String(text).replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"")
        .replace(/&#39;/g, "'").replace(/&amp;/g, "&");
}
