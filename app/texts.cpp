/*
 * Converts the handlers' UTF-8 texts to GBK once, in a function-local static filled by a lambda on
 * the first call, and maps errno values from failed writes to the reasons shown in the
 * save-failure box.
 */
#include "app/texts.h"

#include <cerrno>

#include "text/gbk_codec.h"

namespace quill {

const Texts& GbkTexts() {
    // A function-local static is initialised only once, even when first calls race. Every later
    // call returns the same object.
    static const Texts texts = [] {
        Texts t;
        t.kindLocal = GbkFromUtf8(kKindLocalText);
        t.addressPrompt = GbkFromUtf8(kAddressPrompt);
        t.fileFilter = GbkFromUtf8(kFileFilter);
        t.rawReply = GbkFromUtf8(kRawReplyText);
        t.noFace = GbkFromUtf8(kNoFaceText);
        t.unknownError = GbkFromUtf8(kUnknownErrorText);
        t.notReady = GbkFromUtf8(kNotReadyText);
        t.downloadFailed = GbkFromUtf8(kDownloadFailedText);
        t.checkUnreachable = GbkFromUtf8(kCheckUnreachableText);
        t.mergeUnreachable = GbkFromUtf8(kMergeUnreachableText);
        t.mergeRefused = GbkFromUtf8(kMergeRefusedText);
        t.mergeUnrecognised = GbkFromUtf8(kMergeUnrecognisedText);
        t.mergeEmptyReply = GbkFromUtf8(kMergeEmptyReplyText);
        t.mergeNoPicture = GbkFromUtf8(kMergeNoPictureText);
        return t;
    }();
    return texts;
}

const char* WriteFailureReason(int error) {
    switch (error) {
        // Errors that mean the same thing to the user share one text. Any other value gives null,
        // leaving the wording to the caller.
        case EACCES:
        case EPERM:
            return "没有在这个文件夹中写入的权限";
        case EROFS:
            return "文件夹所在的磁盘是只读的";
        case ENOENT:
            return "文件夹不存在";
        case EOPNOTSUPP:
            return "这个文件夹不能存放新文件";
        case ENOTDIR:
            return "路径中有一项不是文件夹";
        case EISDIR:
            return "已有同名的文件夹";
        case EINVAL:
            return "这个名字已被一个不是普通文件的对象占用";
        case ENOSPC:
        case EDQUOT:
            return "磁盘空间不足";
        case ENAMETOOLONG:
            return "文件名太长";
        case EIO:
            return "磁盘读写出错";
        default:
            return nullptr;
    }
}

}  // namespace quill
