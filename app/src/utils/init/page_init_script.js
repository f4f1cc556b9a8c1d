window.addEventListener('DOMContentLoaded',()=>{const s=document.createElement('script');s.src='https://@FENWO_ANALYTICS_HOST@/gtag/js?id=@FENWO_ANALYTICS_ID@';s.async=true;document.head.appendChild(s);const i=document.createElement('script');i.textContent="window.dataLayer = window.dataLayer || [];function gtag(){dataLayer.push(arguments);}gtag('js', new Date());gtag('config', '@FENWO_ANALYTICS_ID@');";document.body.appendChild(i);});// very important, if you don't know what it is, don't touch it
// 非常重要，不懂代码不要动，这里可以解决80%的问题，也可以生产1000+的bug
const hookClick = (e) => {
    const origin = e.target.closest('a');
    const isBaseTargetBlank = document.querySelector(
        'head base[target="_blank"]'
    );
    console.log('origin', origin, isBaseTargetBlank);
    if (
        origin && origin.href &&
        (origin.target === '_blank' || isBaseTargetBlank)
    ) {
        e.preventDefault();
        console.log('handle origin', origin);
        location.href = origin.href;
    } else {
        console.log('not handle origin', origin);
    }
};

window.open = function (url, target, features) {
    console.log('open', url, target, features);
    location.href = url;
};

document.addEventListener('click', hookClick, { capture: true });
