/*
 * Supplies the lookup of sources by name and the defaults a derived source inherits: an empty
 * attributes message and a generic binary MIME type.
 */
#include "MediaSource.h"

MediaSource::MediaSource(UsageEnvironment& env) : Medium(env)
{
}

MediaSource::~MediaSource()
{
}

bool MediaSource::LookupByName(UsageEnvironment& env, const char* name, MediaSource*& result)
{
    auto isSource = [](const Medium& m) { return m.IsSource(); };
    return FindOfKind(env, name, isSource, " is not a media source", result);
}

void MediaSource::ReportAttributes()
{
    Env().SetResultText("");
}

const char* MediaSource::MimeType()
{
    return "application/OCTET-STREAM";
}
