#ifndef PROCESSSPEC_H
#define PROCESSSPEC_H

// Second base of a process main object: the process's capability record,
// filled once by its InitSpecFeatures before any thread starts.
class CProcessSpec {
public:
    enum { SPEC_WORDS = 17 };
    virtual ~CProcessSpec() {}
    virtual void InitSpecFeatures() {}

    static int sm_spec[SPEC_WORDS];
};

#endif
